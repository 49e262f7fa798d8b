// The Defender driver against the PowerShell stand-in that the build lays out under
// TARN_TEST_WINDOWS_ROOT. Scans run clamscan for real on the harmless standard test file.
#include "internal/antivirus/defender.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/antivirus/answer.h"
#include "internal/antivirus/assess.h"
#include "internal/antivirus/encoded_command.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir_test.h"

namespace tarn::antivirus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adjacent literals join here, so TARN_TEST_WINDOWS_ROOT must be defined as a string literal.
const std::string kStandIn =
    TARN_TEST_WINDOWS_ROOT "/System32/WindowsPowerShell/v1.0/powershell.exe";
constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class DefenderTest : public ::testing::Test {
 protected:
  // The last argument lets this value replace the one an earlier test left in the process.
  void SetUp() override { setenv("TARN_POWERSHELL_STATE", (dir_ / "state.json").c_str(), 1); }

  // The state file, with the trace file always on.
  void WriteState(std::string_view members) {
    std::ofstream(dir_ / "state.json") << "{\"trace\":\"" << (dir_ / "trace") << "\""
                                       << (members.empty() ? "" : ",") << members << "}";
  }
  // A trace file that does not exist reads as an empty string, which
  // FolderScanNeedsAnExistingFolder takes as proof that no process ran.
  std::string Trace() const {
    std::stringstream text;
    text << std::ifstream(dir_ / "trace").rdbuf();
    return text.str();
  }
  // The infected file lies one level down, so finding it shows that the scan descends into
  // subfolders. The plain notes.txt is there to catch false hits and removals that go too far.
  fs::path Folder(const std::string& name, bool with_test_file) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "notes.txt") << "nothing to see\n";
    if (with_test_file) std::ofstream(folder / "sub" / "eicar.com") << kTestFile;
    return folder;
  }

  base::Result<antivirus::Status> Read() { return defender_.Status(base::Context::Background()); }

  base::TempDir dir_{"tarn-av"};
  Defender defender_{kStandIn};
};

TEST_F(DefenderTest, StatusReadsEveryMember) {
  WriteState(R"(
    "computer_status": {"AMServiceEnabled": true, "AntivirusEnabled": true,
      "RealTimeProtectionEnabled": false, "BehaviorMonitorEnabled": true, "IsTamperProtected": true,
      "AMRunningMode": "Normal", "AMEngineVersion": "1.1.2", "AMProductVersion": "4.18.3",
      "AntivirusSignatureVersion": "1.419.7.0",
      "AntivirusSignatureLastUpdated": "2024-05-01T12:00:00.25+02:00",
      "QuickScanEndTime": "1601-01-01T00:00:00Z", "FullScanEndTime": ""},
    "products": [{"displayName": "Windows Defender", "productState": 397568},
                 {"displayName": "Shield AV", "productState": 397584},
                 {"displayName": "Old AV", "productState": 393472}],
    "threat_catalogue": [
      {"ThreatID": 7, "ThreatName": "Virus:Test", "SeverityID": 5, "IsActive": true}],
    "detections": [
      {"ThreatID": 7, "ThreatStatusID": 1, "InitialDetectionTime": "2024-05-02T08:00:00Z",
       "Resources": ["file:_C:\\a.exe", "file:_C:\\b.exe", "file:_C:\\c.exe", "file:_C:\\d.exe"],
       "ProcessName": "C:\\x.exe", "DomainUser": "PC\\ann"},
      {"ThreatID": 9, "ThreatStatusID": 3, "InitialDetectionTime": "2024-05-03T08:00:00Z"}])");
  auto s = Read();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Available);
  EXPECT_EQ(s->Error, "");
  EXPECT_TRUE(s->Service && s->Antivirus && s->Behavior && s->Tamper);
  EXPECT_FALSE(s->RealTime);
  EXPECT_EQ(s->Mode, "Normal");
  EXPECT_EQ(s->EngineVersion, "1.1.2");
  EXPECT_EQ(s->ProductVersion, "4.18.3");
  EXPECT_EQ(s->SigVersion, "1.419.7.0");
  // The offset is taken off on the way: 12:00:00.25 at +02:00 is 10:00:00.25 UTC.
  EXPECT_EQ(s->SigUpdated, isoTime("2024-05-01T10:00:00.25Z"));
  EXPECT_EQ(s->QuickScan, base::Time{});  // 1601 is Windows' "never"
  EXPECT_EQ(s->FullScan, base::Time{});
  ASSERT_EQ(s->Others.size(), 3u);
  // The product states are 0x61100, 0x61110 and 0x60100 in hex. The first must read as enabled and
  // up to date, the second as enabled but outdated, the third as disabled.
  EXPECT_TRUE(s->Others[0].Enabled && s->Others[0].UpToDate);
  EXPECT_TRUE(s->Others[1].Enabled && !s->Others[1].UpToDate);
  EXPECT_FALSE(s->Others[2].Enabled);
  // Windows Defender comes first in the list and Old AV is disabled, so neither may be picked.
  EXPECT_EQ(s->Other(), "Shield AV");

  ASSERT_EQ(s->Threats.size(), 2u);  // newest first
  // Threat 9 stands second in the state but was detected a day later, on 3 May, so it comes first.
  EXPECT_EQ(s->Threats[0].ID, "9");
  EXPECT_EQ(s->Threats[0].Name, "");  // not in the catalogue
  EXPECT_EQ(s->Threats[0].StatusID, 3);
  const Threat& t = s->Threats[1];
  EXPECT_EQ(t.Name, "Virus:Test");
  EXPECT_EQ(t.Severity, 5);
  EXPECT_TRUE(t.Active);
  EXPECT_EQ(t.Detected, isoTime("2024-05-02T08:00:00Z"));
  // Four resources went in; the script keeps the first three.
  EXPECT_EQ(t.Resources.size(), 3u);
  EXPECT_EQ(t.Process, "C:\\x.exe");
  EXPECT_EQ(t.User, "PC\\ann");
}

// Separates two kinds of failure. When PowerShell gives nothing usable, or the whole script
// throws, the call itself fails. When just Get-MpComputerStatus fails, the script catches it, so
// the call succeeds with Available false and the reason in Error.
TEST_F(DefenderTest, FailuresOfPowerShellAndDefender) {
  struct Case {
    std::string name;
    std::string faults;
    std::string error;         // the call's error; empty: a reading
    std::string status_error;  // the reading's Error
    bool available = true;
  } cases[] = {
      {"no answer", R"("output": "")", "Microsoft Defender gave no answer"},
      {"not JSON", R"("output": "Windows PowerShell\r\n")",
       "could not read Microsoft Defender's answer: "},
      {"byte-order mark", R"("bom": true)", ""},
      {"failing exit with an answer", R"("exit_code": 1)", ""},
      {"failing exit without an answer", R"("output": "", "exit_code": 3)",
       "could not run Windows PowerShell: exit status 3"},
      {"exception", R"("exception": "Access denied.\r\nAt line:1 char:1")", "Access denied."},
      {"cmdlets missing",
       R"("cmdlet_error": "The term 'Get-MpComputerStatus' is not recognized as a cmdlet")",
       "", "the Microsoft Defender feature is not installed", false},
      {"service stopped", R"("cmdlet_error": "Operation failed with the error: 0X800106BA")",
       "", "the Microsoft Defender service is not running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the state on each turn keeps the fault of one case out of the next.
    WriteState(R"("faults": {)" + c.faults + "}");
    auto s = Read();
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      // Compares the beginning alone, since some messages go on with details, as the one for text
      // that is not JSON does.
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Available, c.available);
    EXPECT_EQ(s->Error, c.status_error);
  }
}

// The state does list a product and a detection, so the empty lists come from the faults and not
// from a lack of data. Available stays true because neither query shares a try block with
// Get-MpComputerStatus.
TEST_F(DefenderTest, FailedSideQueriesLeaveTheirListsEmpty) {
  WriteState(R"("products": [{"displayName": "Windows Defender", "productState": 397568}],
    "detections": [{"ThreatID": 7, "ThreatStatusID": 1}],
    "faults": {"security_center_fails": true, "detections_fail": true})");
  auto s = Read();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Available);
  EXPECT_TRUE(s->Others.empty());
  EXPECT_TRUE(s->Threats.empty());
}

// SystemRoot points at a temporary folder without a PowerShell in it. It has to be set before
// Default, which fixes the path when it builds the engine.
TEST_F(DefenderTest, MissingPowerShellFailsEveryCall) {
  setenv("SystemRoot", dir_.Path().c_str(), 1);
  const auto engine = Default(dir_.String());
  const auto ctx = base::Context::Background();
  const std::string want = "could not run Windows PowerShell: ";
  auto status = engine->Status(ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Text().starts_with(want)) << status.error().Text();
  // The message must name the path that was tried, which also shows that SystemRoot was followed.
  EXPECT_TRUE(status.error().Text().contains(dir_ / "System32"))
      << status.error().Text();
  for (const char* kind : {"quick", "update", "realtime", "remove"}) {
    auto r = antivirus::Run(ctx, *engine, kind, "");
    ASSERT_FALSE(r) << kind;
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

TEST_F(DefenderTest, DefaultFindsTheStandInWithoutSystemRoot) {
  unsetenv("SystemRoot");
  WriteState("");
  const auto engine = Default(dir_.String());
  // canonical resolves links and dots, so two spellings of one file compare equal. The cast to a
  // reference throws if Default returns another engine type.
  ASSERT_EQ(fs::canonical(dynamic_cast<const Defender&>(*engine).ps()), fs::canonical(kStandIn));
  auto s = engine->Status(base::Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Available);
}

// The answer would take 20 seconds and the context ends after 300 milliseconds. The limit of 10
// seconds leaves room for a slow machine and still proves that the call did not wait for the
// answer.
TEST_F(DefenderTest, EndedContextKillsASlowAnswer) {
  WriteState(R"("faults": {"delay_ms": 20000})");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::CancelOnExit done(cancel);
  const auto start = std::chrono::steady_clock::now();
  auto s = defender_.Status(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const std::string trace = Trace();
  ASSERT_FALSE(trace.empty());
  const pid_t pid = std::stoi(trace);
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that nobody
  // has waited for would still count as existing, so ESRCH also shows that it was reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the stand-in still runs";
}

// Takes one file through its whole course: found, found again, removed, and absent from a last
// scan. The steps build on the state that the ones before them left, so their order matters.
TEST_F(DefenderTest, FolderScanFindsTheTestFile) {
  WriteState("");
  const fs::path folder = Folder("infected", true);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(antivirus::Run(ctx, defender_, "folder", folder.string()));
  auto s = Read();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Threats.size(), 1u);
  const std::string file = (folder / "sub" / "eicar.com").string();
  EXPECT_EQ(s->Threats[0].Resources, std::vector<std::string>{"file:_" + file});
  EXPECT_EQ(s->QuickScan, base::Time{});  // a folder scan is no quick scan

  const control::AVReport report = Assess(std::chrono::system_clock::now(), *s);
  ASSERT_EQ(report.threats.size(), 1u);
  // Assess drops the `file:_` prefix that the resource in the reading still carries.
  EXPECT_EQ(report.threats[0].file, file);
  EXPECT_EQ(report.threats[0].status, "Detected");
  EXPECT_EQ(report.active, 1);

  // A second scan of the same file renews its detection rather than adding one.
  ASSERT_TRUE(antivirus::Run(ctx, defender_, "folder", folder.string()));
  s = Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Threats.size(), 1u);

  // Removal takes the file away, as Defender would, and the next scan finds nothing new.
  ASSERT_TRUE(antivirus::Run(ctx, defender_, "remove", ""));
  EXPECT_FALSE(fs::exists(file)) << "the infected file stays";
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  s = Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(Assess(std::chrono::system_clock::now(), *s).active, 0);
  // Removal keeps the detection in the list and changes its status, so the count of active threats
  // falls to 0 while the history stays.
  EXPECT_EQ(StatusName(s->Threats.at(0).StatusID), "Removed");
  ASSERT_TRUE(antivirus::Run(ctx, defender_, "folder", folder.string()));
  s = Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(Assess(std::chrono::system_clock::now(), *s).active, 0);
}

TEST_F(DefenderTest, RemovalTakesEachInfectedFileOnceAndLeavesCleanOnes) {
  const fs::path folder = Folder("infected", true);
  const fs::path file = folder / "sub" / "eicar.com";
  const fs::path cleaned = folder / "cleaned.com";
  std::ofstream(cleaned) << "cleaned by hand\n";
  // Two detections of one infected file, one of a file that was cleaned since, and one of a
  // file that is gone.
  const auto detection = [](int id, int status, const fs::path& path) {
    // Doubled braces print as single ones in fmt, so this yields one JSON object with a single
    // resource.
    return fmt::format(R"({{"ThreatID": {}, "ThreatStatusID": {}, "Resources": ["file:_{}"]}})",
                       id, status, path.string());
  };
  // When the second detection of the infected file comes up, the file may already be gone; that
  // must not count as a failed removal.
  WriteState(R"("detections": [)" + detection(7, 1, file) + "," + detection(9, 1, file) + "," +
             detection(7, 1, cleaned) + "," + detection(8, 103, dir_ / "gone") + "]");
  ASSERT_TRUE(antivirus::Run(base::Context::Background(), defender_, "remove", ""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(cleaned));
  auto s = Read();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Threats.size(), 4u);
  // All four detections end as removed, though one file alone was deleted.
  for (const Threat& t : s->Threats) EXPECT_EQ(StatusName(t.StatusID), "Removed") << t.ID;
}

// Holds the file-system flag that keeps a file from being removed, even by root.
class Immutable {
 public:
  // Setting the flags replaces the whole set, so they are read first and one bit is added. If
  // opening or either ioctl fails, as it does without the needed privilege, set_ stays false and
  // the destructor leaves the flags alone.
  explicit Immutable(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // The flag must be cleared before the temporary folder is deleted, or the file would block that.
  // A local object in a test body ends before the fixture's dir_, which gives this order. Reading
  // the flags again keeps other bits as they are now.
  ~Immutable() {
    int flags = 0;
    if (set_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice and lift the flag while the other object still
  // counts on it.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// The scan runs first, so that there is a detection to remove; the file is locked after that.
TEST_F(DefenderTest, RemovalThatFailsSaysSoAndKeepsTheThreatActive) {
  WriteState("");
  const fs::path folder = Folder("infected", true);
  const fs::path file = folder / "sub" / "eicar.com";
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(antivirus::Run(ctx, defender_, "folder", folder.string()));
  Immutable held(file);
  // Without the flag the removal would succeed and the checks below would fail for the wrong
  // reason.
  if (!held.set()) GTEST_SKIP() << "this file system cannot make a file immutable";
  auto r = antivirus::Run(ctx, defender_, "remove", "");
  ASSERT_FALSE(r);
  // The ending is the system's text for EPERM, which Linux returns when an immutable file is
  // unlinked.
  EXPECT_EQ(r.error().Text(), "Remove-MpThreat: could not remove " + file.string() +
                                  ": Operation not permitted");
  EXPECT_TRUE(fs::exists(file));
  auto s = Read();
  ASSERT_TRUE(s);
  const control::AVReport report = Assess(std::chrono::system_clock::now(), *s);
  EXPECT_EQ(report.active, 1);
  EXPECT_EQ(report.threats.at(0).status, "Removal failed");
}

// A Linux file name may hold any byte except a slash and NUL, so line breaks and text such as `a:
// Sig FOUND` can occur in one. Splitting the scanner's output at lines or colons would cut these
// names or invent files.
TEST_F(DefenderTest, FileNamesThatLookLikeScannerOutput) {
  WriteState("");
  const fs::path folder = Folder("names", false);
  const std::vector<std::string> names = {"file:\nline2.com", "a: Sig FOUND\nb.com", "tab\there.com",
                                          "trailing\n", "x: y FOUND.com"};
  std::set<std::string> want;
  for (const std::string& name : names) {
    std::ofstream(folder / name) << kTestFile;
    want.insert("file:_" + (folder / name).string());
  }
  ASSERT_TRUE(antivirus::Run(base::Context::Background(), defender_, "folder", folder.string()));
  auto s = Read();
  ASSERT_TRUE(s) << s.error().Text();
  std::set<std::string> found;
  for (const Threat& t : s->Threats) found.insert(t.Resources.begin(), t.Resources.end());
  // Comparing sets shows missing, mangled and extra names at once, whatever the order. The script
  // keeps at most three resources per detection, so five files also need more than one detection.
  EXPECT_EQ(found, want);
}

TEST_F(DefenderTest, FolderScanOfACleanFolderFindsNothing) {
  WriteState("");
  const fs::path clean = Folder("clean", false);
  ASSERT_TRUE(antivirus::Run(base::Context::Background(), defender_, "folder", clean.string()));
  auto s = Read();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Threats.empty());
}

// The name holds quotes, a subexpression, a backtick and a semicolon, which all mean something to
// PowerShell, but no slash, so it stays one folder. Finding the file under its exact path shows
// that the text arrived unchanged.
TEST_F(DefenderTest, FolderPathTravelsOnlyInTheEnvironment) {
  WriteState("");
  // Text that would change a script if the path were spliced into it.
  const fs::path folder = Folder("it's $(Remove-Item C:\\) `n; \"quoted\"", true);
  ASSERT_TRUE(antivirus::Run(base::Context::Background(), defender_, "folder", folder.string()));
  auto s = Read();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Threats.size(), 1u);
  EXPECT_EQ(s->Threats[0].Resources.at(0), "file:_" + (folder / "sub" / "eicar.com").string());
}

TEST_F(DefenderTest, FolderScanNeedsAnExistingFolder) {
  WriteState("");
  std::ofstream(dir_ / "file.txt") << "x";
  const auto ctx = base::Context::Background();
  // A plain file and a missing path must give the same message.
  for (const std::string& path : {dir_ / "file.txt", dir_ / "missing"}) {
    auto r = antivirus::Run(ctx, defender_, "folder", path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "that folder does not exist on this PC");
  }
  EXPECT_EQ(Trace(), "") << "PowerShell was started";
}

// Just the quick scan has a root with an infected file; the full scan walks nothing. That ties
// each kind to its own list and its own end time.
TEST_F(DefenderTest, QuickAndFullScansWalkTheirRoots) {
  const fs::path infected = Folder("infected", true);
  WriteState(R"("scan_roots": {"quick": [")" + infected.string() + R"("], "full": []})");
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(antivirus::Run(ctx, defender_, "quick", ""));
  auto s = Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Threats.size(), 1u);
  EXPECT_NE(s->QuickScan, base::Time{});
  EXPECT_EQ(s->FullScan, base::Time{});

  ASSERT_TRUE(antivirus::Run(ctx, defender_, "full", ""));
  s = Read();
  ASSERT_TRUE(s);
  EXPECT_NE(s->FullScan, base::Time{});
  // The full scan ended later, so it must win over the quick one.
  EXPECT_EQ(s->LastScan(), s->FullScan);
}

TEST_F(DefenderTest, UpdateFallsBackToMicrosoftUpdate) {
  WriteState(R"("faults": {"update_first_fails": true})");
  ASSERT_TRUE(defender_.Update(base::Context::Background()));
  // The named source appears in the script's catch branch alone, so this line proves that the
  // first attempt failed and the second ran.
  EXPECT_TRUE(Trace().contains("update MicrosoftUpdateServer")) << Trace();
  auto s = Read();
  ASSERT_TRUE(s);
  // A fresh signature time shows that the fallback did update and was not merely called.
  EXPECT_LT(base::Duration(std::chrono::system_clock::now() - s->SigUpdated), 1min);
}

TEST_F(DefenderTest, RealTimeProtection) {
  const auto ctx = base::Context::Background();
  WriteState(R"("computer_status": {"RealTimeProtectionEnabled": false})");
  ASSERT_TRUE(defender_.EnableRealTime(ctx));
  auto s = Read();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->RealTime);

  // The first part switched protection on, so the state is written anew with it off. The script
  // still answers ok here; the error comes from the false it reads back.
  WriteState(R"("computer_status": {"RealTimeProtectionEnabled": false,
                                     "IsTamperProtected": true})");
  auto r = defender_.EnableRealTime(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Windows kept real-time protection off; Tamper Protection lets only Windows Security "
            "change it: open Windows Security > Virus & threat protection > Manage settings");
}

TEST_F(DefenderTest, StandInTakesOnlyTheDriversCommands) {
  WriteState("");
  const std::vector<std::vector<std::string>> refused = {
      {kStandIn, "-Command", "Get-MpComputerStatus | ConvertTo-Json"},
      {kStandIn, "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Unrestricted",
       "-EncodedCommand", EncodeCommand("Get-MpComputerStatus | ConvertTo-Json")},
      {kStandIn, "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
       "-EncodedCommand", EncodeCommand("Get-Process | ConvertTo-Json")},
      {kStandIn, "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
       "-EncodedCommand", "not base64"},
  };
  for (const auto& argv : refused) {
    const auto r = base::RunProcess(base::Context::Background(), {.argv = argv});
    EXPECT_EQ(r.exit_code, 1) << argv[1];
    EXPECT_EQ(r.out, "") << argv[1];
  }
}

}  // namespace
}  // namespace tarn::antivirus
