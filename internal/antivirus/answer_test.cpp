/*
 * Feeds captured PowerShell runs and hand-written JSON through the driver's reading path and
 * checks the result or the exact error text. Run output goes through processOutput first, which
 * settles ended contexts and runs that gave nothing, and what remains goes to parseStatus; Read
 * chains the two. Other tests call parseStatus, parseResult or isoTime directly, where the shape
 * of the run does not matter. No PowerShell is started and the tests share only the constant
 * answer below, so they can run in any order.
 */
#include "internal/antivirus/answer.h"

#include <string>

#include <gtest/gtest.h>

namespace tarn::antivirus {
namespace {

using namespace std::chrono_literals;

// One full answer, joined from adjacent raw strings into a single JSON object without line breaks.
// Both scan times are empty, so it also covers members that are present but carry no time.
constexpr const char* kHealthy =
    R"({"available":true,"others":[{"name":"Windows Defender","state":397568}],"threats":[],)"
    R"("service":true,"antivirus":true,"realtime":true,"behavior":true,"tamper":true,)"
    R"("mode":"Normal","engine":"1.1.1.1","product":"4.18.1","sig_version":"1.419.7.0",)"
    R"("sig_updated":"2024-05-01T10:00:00.1234567Z","quick_scan":"","full_scan":""})";

// Builds a finished run. A non-zero exit code also sets the run's error while the output stays, so
// a case can have both; the text "exit status 1" reappears in the expected message of the empty
// failing run.
base::ProcessResult Ran(std::string out, int exit_code) {
  base::ProcessResult r;
  r.out = std::move(out);
  r.exit_code = exit_code;
  if (exit_code != 0) {
    r.error = base::Error(base::ErrExitStatus, "exit status " + std::to_string(exit_code));
  }
  return r;
}

// What a status read makes of one PowerShell run.
base::Result<antivirus::Status> Read(const base::ProcessResult& run,
                                     const base::Context& ctx = base::Context::Background()) {
  // The error of either step is handed on unchanged, so the tests can compare the final text
  // without knowing which step refused the output.
  auto out = processOutput(ctx, run);
  if (!out) return base::Fail(out.error());
  return parseStatus(*out);
}

// What was written outranks the exit code: a full answer with exit code 1 is still a reading, and
// the exit status is reported only when the output is empty. A script's own `error` member is cut
// to its first line and trimmed, so "Access denied.\r\nAt line:3 char:5" becomes "Access denied."
// and "  boom  " becomes "boom".
TEST(Answer, OutputAndExitStatusToResultOrError) {
  struct Case {
    std::string name;
    std::string out;
    int exit_code;
    std::string error;  // empty: the healthy reading
    bool error_is_prefix = false;
  } cases[] = {
      {"plain answer", kHealthy, 0, ""},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kHealthy + "\r\n", 0, ""},
      {"failing exit with an answer", kHealthy, 1, ""},
      {"empty", "", 0, "Microsoft Defender gave no answer"},
      {"blank", " \r\n\t", 0, "Microsoft Defender gave no answer"},
      {"only a byte-order mark", "\xEF\xBB\xBF\r\n", 0, "Microsoft Defender gave no answer"},
      {"empty with a failing exit", "", 1, "could not run Windows PowerShell: exit status 1"},
      {"not JSON", "Windows PowerShell\r\nCopyright", 0,
       "could not read Microsoft Defender's answer: ", true},
      {"JSON but no object", "[1,2]", 0, "could not read Microsoft Defender's answer: ", true},
      {"wrong member type", R"({"available":"yes"})", 0,
       "could not read Microsoft Defender's answer: ", true},
      {"script threw", R"({"error":"Access denied.\r\nAt line:3 char:5"})", 0, "Access denied."},
      {"script threw, failing exit", R"({"error":"  boom  "})", 1, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = Read(Ran(c.out, c.exit_code));
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_TRUE(status->Available);
      EXPECT_EQ(status->SigVersion, "1.419.7.0");
      continue;
    }
    ASSERT_FALSE(status);
    if (c.error_is_prefix) {
      EXPECT_TRUE(status.error().Text().starts_with(c.error)) << status.error().Text();
      // The decoder's wording is not fixed here, only that something follows the prefix.
      EXPECT_GT(status.error().Text().size(), c.error.size()) << "the decoder's text is missing";
    } else {
      EXPECT_EQ(status.error().Text(), c.error);
    }
  }
}

TEST(Answer, StartFailureIsWrapped) {
  base::ProcessResult r;
  // This error is not an exit status: the program never started, so there is no output, and the
  // whole cause must follow the prefix.
  r.error = base::Error("exec: \"/nowhere/powershell.exe\": No such file or directory");
  auto out = processOutput(base::Context::Background(), r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "could not run Windows PowerShell: exec: \"/nowhere/powershell.exe\": No such file or "
            "directory");
}

TEST(Answer, EndedContextWinsOverWhatPowerShellWrote) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The output is complete on purpose. Without the context check it would pass as a failing exit
  // with an answer, and a cancelled read would look like a success.
  base::ProcessResult killed = Ran(kHealthy, -1);
  killed.error = *ctx.Err();
  auto status = Read(killed, ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), base::ErrCanceled));
}

// A status cmdlet that fails is not a failed read: parseStatus succeeds, with Available false and
// the cause in Error. Only the first line with text decides the wording, so "is not recognized" on
// the second line of the "Access is denied." case changes nothing. The hexadecimal code matches in
// either letter case.
TEST(Answer, FailedStatusCmdletIsAReadingWithAnError) {
  struct Case {
    std::string status_error;
    std::string want;
  } cases[] = {
      {"The term 'Get-MpComputerStatus' is not recognized as the name of a cmdlet, function, "
       "script file, or operable program.",
       "the Microsoft Defender feature is not installed"},
      {"CommandNotFoundException", "the Microsoft Defender feature is not installed"},
      {"Operation failed with the following error: 0x800106BA",
       "the Microsoft Defender service is not running"},
      {"failed: 0x800106ba", "the Microsoft Defender service is not running"},
      {"The Service cannot be started", "the Microsoft Defender service is not running"},
      {"Access is denied.\nSecond line is not recognized", "Access is denied."},
      {"  \r\nlater line", "later line"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_error);
    // Written by the JSON library rather than by hand, so the quotes and line breaks in the
    // messages are escaped properly.
    boost::json::object answer{{"available", false},
                               {"status_error", c.status_error},
                               {"others", boost::json::array{{{"name", "X"}, {"state", 0x41000}}}}};
    auto status = parseStatus(base::json::Write(answer));
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_FALSE(status->Available);
    EXPECT_EQ(status->Error, c.want);
    ASSERT_EQ(status->Others.size(), 1u);  // the other queries still count
  }
}

// The years 1601 and 1 parse as dates but mean "never", so they must give the zero time like empty
// text does. Offsets are applied, 12:00+02:00 being 10:00 UTC, and all seven fraction digits
// count: .1234567 s is 123456700 ns.
TEST(Answer, TimesAndAbsentMembers) {
  const base::Time kMay1(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
  struct Case {
    const char* text;
    base::Time want;
  } cases[] = {
      {"", base::Time{}},
      {"1601-01-01T00:00:00Z", base::Time{}},
      {"0001-01-01T00:00:00Z", base::Time{}},
      {"yesterday", base::Time{}},
      {"2024-05-01T10:00:00Z", kMay1 + 10h},
      {"2024-05-01T10:00:00.1234567Z", kMay1 + 10h + 123456700ns},
      {"2024-05-01T12:00:00+02:00", kMay1 + 10h},
  };
  for (const auto& c : cases) EXPECT_EQ(isoTime(c.text), c.want) << c.text;

  // A reading without `realtime` has it off; with `realtime` it is taken as given.
  auto absent = parseStatus(R"({"available":true})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->RealTime);
  auto answer = parseResult(R"({"ok":true})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->realtime.has_value());
  answer = parseResult(R"({"ok":true,"realtime":false})");
  ASSERT_TRUE(answer);
  // Compared as an optional, because a plain truth test would also pass for an absent member.
  EXPECT_EQ(answer->realtime, std::optional<bool>(false));
}

// In the raw string a double backslash is a JSON escape for one, so the decoded path equals the
// C++ literals below. The resource keeps its "file:_" kind here; `resource` in the assessment
// strips it later.
TEST(Answer, DetectionsAreCopiedMemberByMember) {
  auto status = parseStatus(
      R"({"available":true,"threats":[{"id":"2147519003","name":"Virus:Test","severity":5,)"
      R"("active":true,"status":1,"detected":"2024-05-01T10:00:00Z","changed":"",)"
      R"("resources":["file:_C:\\a.exe"],"process":"C:\\b.exe","user":"PC\\ann"}]})");
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(status->Threats.size(), 1u);
  const Threat& t = status->Threats[0];
  EXPECT_EQ(t.ID, "2147519003");
  EXPECT_EQ(t.Name, "Virus:Test");
  EXPECT_EQ(t.Severity, 5);
  EXPECT_TRUE(t.Active);
  EXPECT_EQ(t.StatusID, 1);
  EXPECT_EQ(t.Detected, isoTime("2024-05-01T10:00:00Z"));
  EXPECT_EQ(t.Changed, base::Time{});
  EXPECT_EQ(t.Resources, std::vector<std::string>{"file:_C:\\a.exe"});
  EXPECT_EQ(t.Process, "C:\\b.exe");
  EXPECT_EQ(t.User, "PC\\ann");
}

}  // namespace
}  // namespace tarn::antivirus
