/*
 * Runs both DNS setters against temporary files, so the machine's own resolver configuration stays
 * out of the tests. The file setter is driven by a table: Set and Insert build deferred steps, a
 * loop plays them in order in a fresh directory, and the resulting file is compared whole. The
 * resolver service setter calls a small shell script instead, whose log shows the exact arguments
 * of each call and their order.
 */
#include "internal/netcfg/dns_setter.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test.h"
#include "internal/netcfg/file_text_test.h"

namespace tarn::netcfg {
namespace {

// One deferred operation. It receives the setter and the runner when it is played, because the
// table is built before either exists.
struct Step {
  std::function<NetshResult(DnsSetter&, ToolRunner&)> run;
  std::string want_failure;  // empty: success
};

// `want` is the whole file after the last step, so lines that should have been left alone are
// checked as well.
struct Case {
  std::string name;
  std::string initial;  // empty: no file yet
  std::vector<Step> steps;
  std::string want;
};

// Captured by value, since the step outlives this call's parameters.
Step Set(std::string iface, std::vector<std::string> servers) {
  return {[=](DnsSetter& s, ToolRunner& t) { return s.Set(t, iface, servers); }, ""};
}
Step Insert(std::string iface, std::string server, int index, std::string failure = "") {
  return {[=](DnsSetter& s, ToolRunner& t) { return InsertDnsServer(s, t, iface, server, index); },
          failure};
}

// The last case guards the comparison of names: everything after the mark must equal the
// interface, so clearing "tarn" leaves the line of "tarn0". A prefix match would drop both.
TEST(ResolvConfSetter, KeepsOtherLinesAndOrdersServers) {
  const std::string system = "# written by hand\nsearch example.org\nnameserver 192.0.2.1\n";
  const std::vector<Case> cases = {
      {"a new file",
       "",
       {Set("tarn0", {"100.64.0.53", "192.0.2.53"})},
       "nameserver 100.64.0.53 # interface tarn0\nnameserver 192.0.2.53 # interface tarn0\n"},
      {"ours go before the system's servers",
       system,
       {Set("tarn0", {"100.64.0.53"})},
       "# written by hand\nsearch example.org\nnameserver 100.64.0.53 # interface tarn0\n"
       "nameserver 192.0.2.1\n"},
      {"setting again replaces",
       system,
       {Set("tarn0", {"100.64.0.53", "192.0.2.9"}), Set("tarn0", {"192.0.2.8"})},
       "# written by hand\nsearch example.org\nnameserver 192.0.2.8 # interface tarn0\n"
       "nameserver 192.0.2.1\n"},
      {"none removes only that interface's servers",
       system,
       {Set("tarnpub", {"10.2.0.1"}), Set("tarn0", {"100.64.0.53"}), Set("tarnpub", {})},
       "# written by hand\nsearch example.org\nnameserver 100.64.0.53 # interface tarn0\n"
       "nameserver 192.0.2.1\n"},
      {"inserted by index, past the end last, twice refused",
       "",
       {Set("tarn0", {"10.0.0.1"}), Insert("tarn0", "10.0.0.3", 2), Insert("tarn0", "10.0.0.2", 2),
        Insert("tarn0", "10.0.0.4", 9),
        Insert("tarn0", "10.0.0.2", 3, "The object is already in the list.")},
       "nameserver 10.0.0.1 # interface tarn0\nnameserver 10.0.0.2 # interface tarn0\n"
       "nameserver 10.0.0.3 # interface tarn0\nnameserver 10.0.0.4 # interface tarn0\n"},
      {"a name that only starts the same is another interface",
       "",
       {Set("tarn0", {"10.0.0.1"}), Set("tarn", {"10.0.0.9"}), Set("tarn", {})},
       "nameserver 10.0.0.1 # interface tarn0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const auto file = dir / "resolv.conf";
    // With no initial text the file is missing, which the setter reads as an empty list of lines
    // and creates on its first write.
    if (!c.initial.empty()) WriteFile(file, c.initial);
    NetshOptions opts;
    // A path given here makes NewDnsSetter choose the file setter even on a machine where the
    // resolver service runs.
    opts.resolv_conf = file;
    auto setter = NewDnsSetter(opts);
    ToolRunner tools(base::Context::Background(), opts);
    for (const Step& step : c.steps) {
      const NetshResult r = step.run(*setter, tools);
      if (step.want_failure.empty()) {
        EXPECT_TRUE(r.Ok()) << r.output;
      } else {
        EXPECT_FALSE(r.Ok());
        EXPECT_EQ(r.output, step.want_failure);
      }
    }
    // A refused insert must leave the file alone too; the duplicate step comes last in its case,
    // so a write by it would show here.
    EXPECT_EQ(ReadFile(file), c.want);
  }
}

// The setter resolves the link before it writes, so the rename lands on real.conf. Renaming over
// the given path would replace the link with a plain file and leave real.conf unchanged.
TEST(ResolvConfSetter, WritesThroughALinkAndKeepsIt) {
  base::TempDir dir;
  const auto real = dir / "real.conf";
  const auto link = dir / "resolv.conf";
  WriteFile(real, "nameserver 192.0.2.1\n");
  std::filesystem::create_symlink(real, link);
  NetshOptions opts;
  opts.resolv_conf = link;
  auto setter = NewDnsSetter(opts);
  ToolRunner tools(base::Context::Background(), opts);
  ASSERT_TRUE(setter->Set(tools, "tarn0", {"100.64.0.53"}).Ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "nameserver 100.64.0.53 # interface tarn0\nnameserver 192.0.2.1\n");
  auto listed = setter->List(tools, "tarn0");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<std::string>{"100.64.0.53"});
}

// The resolver service's tool, played by a script that logs its arguments and lists two
// servers for any link.
TEST(ResolvectlSetter, SetsAndInsertsThroughTheLinksList) {
  base::TempDir dir;
  const auto log = dir / "log";
  const auto tool = dir / "resolvectl";
  // Each argument is logged with a "|" after it, which makes an empty one visible. Exactly two
  // arguments mean a List call and get the answer line. The final exit 0 is needed because the
  // test before it fails for other counts, which would make a Set look failed.
  WriteFile(tool, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + log + "\necho >> " +
                      log +
                      "\n[ $# -eq 2 ] && echo \"Link 7 ($2): 192.0.2.53 192.0.2.55\"\nexit 0\n");
  std::filesystem::permissions(tool, std::filesystem::perms(0755));
  NetshOptions opts;
  opts.resolvectl_program = tool;
  ToolRunner tools(base::Context::Background(), opts);
  // Made directly, since NewDnsSetter would choose by whether the service's socket exists on this
  // machine.
  auto setter = NewResolvectlSetter();

  EXPECT_TRUE(setter->Set(tools, "tn0", {"192.0.2.53", "192.0.2.54"}).Ok());
  // The empty list is sent as one empty argument, logged as "dns|tn0||"; without it the call would
  // be the same as List.
  EXPECT_TRUE(setter->Set(tools, "tn0", {}).Ok());
  // The script answers with .53 and .55 whatever was set before, so .54 is no duplicate, and index
  // 2 puts it between them. This gives the last two log lines, one for List and one for Set.
  EXPECT_TRUE(InsertDnsServer(*setter, tools, "tn0", "192.0.2.54", 2).Ok());
  EXPECT_EQ(ReadFile(log),
            "dns|tn0|192.0.2.53|192.0.2.54|\n"
            "dns|tn0||\n"
            "dns|tn0|\n"
            "dns|tn0|192.0.2.53|192.0.2.54|192.0.2.55|\n");
}

}  // namespace
}  // namespace tarn::netcfg
