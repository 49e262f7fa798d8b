/*
 * Tests the dispatch, capability and naming functions against two fakes and the real Defender
 * class. FakeEngine implements Engine alone and writes each operation into one string, which the
 * tests compare with the expected call. FullEngine adds the optional interfaces, so the same
 * functions can be seen taking their other branch. No scan or update takes place.
 */
#include "internal/antivirus/engine.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/antivirus/defender.h"

namespace tarn::antivirus {
namespace {

// Records which operation ran, with its arguments.
class FakeEngine : public Engine {
 public:
  base::Result<void> EnableRealTime(const base::Context&) override { return Saw("realtime"); }
  base::Result<void> RemoveThreats(const base::Context&) override { return Saw("remove"); }
  base::Result<void> Scan(const base::Context&, std::string_view kind,
                          std::string_view path) override {
    return Saw(fmt::format("scan {} [{}]", kind, path));
  }
  // A reading leaves the record untouched, since Run never asks for one.
  base::Result<antivirus::Status> Status(const base::Context&) override {
    return antivirus::Status{};
  }
  base::Result<void> Update(const base::Context&) override { return Saw("update"); }

  // Stays empty until an operation runs, which is how a test proves that Run stopped before
  // reaching the engine.
  std::string called;

 protected:
  base::Result<void> Saw(std::string what) {
    called = std::move(what);
    return {};
  }
};

// Lists "install", which needs Do, and leaves out "folder", which the default list has; both
// differences show in the tests below.
class FullEngine : public FakeEngine,
                   public Capable,
                   public Doer,
                   public Named,
                   public ScannerNamed {
 public:
  std::vector<std::string> Can() const override { return {"quick", "install"}; }
  base::Result<void> Do(const base::Context&, std::string_view action) override {
    return Saw(fmt::format("do {}", action));
  }
  std::string Name() const override { return "Shield AV"; }
  std::string ScannerName() const override { return "Shield scanner"; }
};

TEST(Engine, RunDispatchesEachKind) {
  // The kinds are matched exactly, so "Quick" is unknown. The case with a quote and a line break
  // shows that the error text carries the kind escaped.
  struct Case {
    std::string kind;
    std::string path;
    std::string called;  // empty: nothing runs
    std::string error;
  } cases[] = {
      {"quick", "", "scan quick []", ""},
      {"full", "ignored", "scan full [ignored]", ""},
      {"folder", " /data ", "scan folder [ /data ]", ""},  // the path goes on unchanged
      {"folder", " \t\n", "", "choose a folder to scan"},
      {"folder", "", "", "choose a folder to scan"},
      {"remove", "", "remove", ""},
      {"update", "", "update", ""},
      {"realtime", "", "realtime", ""},
      {"foo", "", "", "unknown antivirus action \"foo\""},
      {"install", "", "", "unknown antivirus action \"install\""},
      {"a\"b\n", "", "", "unknown antivirus action \"a\\\"b\\n\""},
      {"Quick", "", "", "unknown antivirus action \"Quick\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new engine for each case, so a call recorded by one cannot pass for the result of the
    // next.
    FakeEngine engine;
    auto r = antivirus::Run(base::Context::Background(), engine, c.kind, c.path);
    EXPECT_EQ(engine.called, c.called);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
  }
}

TEST(Engine, RunHandsOtherKindsToADoer) {
  FullEngine engine;
  ASSERT_TRUE(antivirus::Run(base::Context::Background(), engine, "install", ""));
  EXPECT_EQ(engine.called, "do install");
  // "update" is missing from this engine's list and still runs, because Run does not consult Can;
  // it also reaches Update rather than Do.
  ASSERT_TRUE(antivirus::Run(base::Context::Background(), engine, "update", ""));
  EXPECT_EQ(engine.called, "update");
}

TEST(Engine, CanFollowsTheEnginesList) {
  // The path need not exist: the test asks for the accepted kinds and starts no operation.
  const Defender defender("/nowhere/powershell.exe");
  const FullEngine capable;
  struct Case {
    const Engine* engine;
    std::string kind;
    bool want;
  } cases[] = {
      {&defender, "folder", true},  {&defender, "quick", true},   {&defender, "full", true},
      {&defender, "update", true},  {&defender, "realtime", true}, {&defender, "remove", true},
      {&defender, "install", false}, {&defender, "firewall", false}, {&defender, "", false},
      {&capable, "install", true},  {&capable, "quick", true},    {&capable, "folder", false},
      {nullptr, "quick", false},
  };
  for (const auto& c : cases) {
    // The null engine is among the cases, so Can must test the pointer before casting it.
    EXPECT_EQ(Can(c.engine, c.kind), c.want)
        << c.kind << (c.engine == &capable ? " (capable)" : "");
  }
}

TEST(Engine, Names) {
  const Defender defender("/nowhere/powershell.exe");
  const FullEngine named;
  EXPECT_EQ(NameOf(defender), "Microsoft Defender");
  // Without a scanner name of its own, the engine's display name is used.
  EXPECT_EQ(ScannerName(defender), "Microsoft Defender");
  EXPECT_EQ(NameOf(named), "Shield AV");
  EXPECT_EQ(ScannerName(named), "Shield scanner");
}

}  // namespace
}  // namespace tarn::antivirus
