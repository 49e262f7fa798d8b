/*
 * Checks the assessment against a fixed moment, so ages and limits come out the same on each run.
 * The level table starts from a healthy reading and changes only what a case is about, which ties
 * each expected sentence to that change. The remaining tests call threats, resource, days and the
 * name functions directly with small inputs. Limits are tried on the boundary as well as past it,
 * since a strict and a loose comparison differ only there.
 */
#include "internal/antivirus/assess.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::antivirus {
namespace {

using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

// Noon UTC on 10 March 2026. Each other time in the level table is given as a distance from it.
const base::Time kNow = base::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + 12h);
constexpr auto kDay = 24h;

// Defender on, real-time on, definitions 20 h old, a quick scan 3 days ago, no threats.
Status Healthy() {
  // FullScan, Error and Threats stay at their defaults, so the quick scan alone keeps the "not
  // scanned" sentence away. Defender lists itself among the products, which must not count as
  // another antivirus: the passive case without a second product expects the unnamed engine.
  return Status{.Available = true,
                .Service = true,
                .Antivirus = true,
                .RealTime = true,
                .Behavior = true,
                .Mode = "Normal",
                .EngineVersion = "1.1.24090.11",
                .SigVersion = "1.419.7.0",
                .SigUpdated = kNow - 20h,
                .QuickScan = kNow - 3 * kDay,
                .Others = {ProductEnabled("Windows Defender", 0x61100)}};
}

template <class F>
Status HealthyWith(F change) {
  // The change is applied to a fresh copy, so no case can affect the next.
  Status s = Healthy();
  change(s);
  return s;
}

// Name and severity are left unset, which makes the list show "Threat " followed by the id.
Threat Detection(std::string id, int64_t status, base::Time detected, bool active = false) {
  return Threat{.ID = std::move(id), .Active = active, .StatusID = status, .Detected = detected};
}

TEST(Assess, LevelsAndReasons) {
  const Product other = ProductEnabled("Shield AV", 0x41000);
  struct Case {
    std::string name;
    Status status;
    std::string level;
    Reasons reasons;
    // Only the cases where Defender stands aside give another engine; the rest rely on this
    // default.
    std::string engine = "Microsoft Defender";
  } cases[] = {
      {"healthy", Healthy(), "protected", {}},
      {"definitions 3 days old", HealthyWith([](Status& s) { s.SigUpdated = kNow - 3 * kDay; }),
       "attention", {"Virus definitions are 3 days old."}},
      {"definitions 48 h old", HealthyWith([](Status& s) { s.SigUpdated = kNow - 48h; }),
       "protected", {}},
      {"definitions exactly 168 h old", HealthyWith([](Status& s) { s.SigUpdated = kNow - 168h; }),
       "attention", {"Virus definitions are 7 days old."}},
      {"definitions 8 days old", HealthyWith([](Status& s) { s.SigUpdated = kNow - 8 * kDay; }),
       "risk", {"Virus definitions are 8 days old."}},
      {"definitions never updated", HealthyWith([](Status& s) { s.SigUpdated = {}; }),
       "risk", {"Virus definitions have never been updated, so new threats go unnoticed."}},
      {"definitions never updated, never scanned",
       HealthyWith([](Status& s) {
         // One sentence of each group: the risk sets the level, and the attention sentence is
         // still listed after it.
         s.SigUpdated = {};
         s.QuickScan = {};
       }),
       "risk",
       {"Virus definitions have never been updated, so new threats go unnoticed.",
        "This PC has not been scanned yet."}},
      {"never scanned", HealthyWith([](Status& s) { s.QuickScan = {}; }),
       "attention", {"This PC has not been scanned yet."}},
      {"old full scan, recent quick scan",
       HealthyWith([](Status& s) {
         // The newer of the two scans counts. The full scan is past the 14 days, but the quick
         // scan of 2 days ago keeps the PC protected.
         s.FullScan = kNow - 20 * kDay;
         s.QuickScan = kNow - 2 * kDay;
       }),
       "protected", {}},
      {"no scan for 15 days", HealthyWith([](Status& s) { s.QuickScan = kNow - 15 * kDay - 5h; }),
       "attention", {"No scan for 15 days."}},
      {"real-time off with threats, old definitions, never scanned",
       HealthyWith([](Status& s) {
         // All groups at once, to fix the order of the sentences: protection, threats,
         // definitions, then scans.
         s.RealTime = false;
         s.SigUpdated = kNow - 9 * kDay;
         s.QuickScan = {};
         // Three detections of two threats, since id 7 appears twice; the sentence must say 2.
         s.Threats = {Detection("7", 1, kNow - 1h), Detection("7", 1, kNow - 2h),
                      Detection("9", 1, kNow - 3h)};
       }),
       "risk",
       {"Real-time protection is off.", "2 threats found and not dealt with yet.",
        "Virus definitions are 9 days old.", "This PC has not been scanned yet."}},
      {"one threat", HealthyWith([](Status& s) { s.Threats = {Detection("7", 102, kNow - 1h)}; }),
       "risk", {"1 threat found and not dealt with yet."}},
      {"antivirus off", HealthyWith([](Status& s) { s.Antivirus = false; }),
       "risk", {"Microsoft Defender Antivirus is switched off."}},
      {"service off outranks real-time off",
       HealthyWith([](Status& s) {
         // Both are off, but only the wider cause is named.
         s.Service = false;
         s.RealTime = false;
       }),
       "risk", {"Microsoft Defender Antivirus is switched off."}},
      {"not available with an error",
       Status{.Error = "the Microsoft Defender service is not running"},
       "risk",
       {"Microsoft Defender is not running on this PC and no other antivirus was found. (the "
        "Microsoft Defender service is not running)"}},
      {"not available without an error", Status{}, "risk",
       {"Microsoft Defender is not running on this PC and no other antivirus was found."}},
      {"passive beside another",
       HealthyWith([&](Status& s) {
         // Passive mode leaves Defender inactive although its antivirus flag is still on, so the
         // other product's name becomes the engine.
         s.Mode = "Passive Mode";
         s.Others.push_back(other);
       }),
       "other", {"Shield AV protects this PC, so Microsoft Defender stands aside."}, "Shield AV"},
      {"passive alone", HealthyWith([](Status& s) { s.Mode = "Passive Mode"; }), "other",
       {"Another antivirus product protects this PC, so Microsoft Defender stands aside."},
       "another antivirus"},
      {"not available beside another", Status{.Others = {other}}, "other",
       {"Shield AV protects this PC, so Microsoft Defender stands aside."}, "Shield AV"},
      {"antivirus off beside another",
       HealthyWith([&](Status& s) {
         // The mode is still "Normal" here; the switched-off antivirus alone is enough to hand
         // over to the other product.
         s.Antivirus = false;
         s.Others.push_back(other);
       }),
       "other", {"Shield AV protects this PC, so Microsoft Defender stands aside."}, "Shield AV"},
      {"active beside another is judged on its own",
       HealthyWith([&](Status& s) {
         // A second enabled product does not silence the checks while Defender itself is active,
         // so the missing scan is still reported.
         s.Others.push_back(other);
         s.QuickScan = {};
       }),
       "attention", {"This PC has not been scanned yet."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const control::AVReport r = Assess(kNow, c.status);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.reasons, c.reasons);
    EXPECT_EQ(r.engine, c.engine);
    EXPECT_EQ(r.checked, kNow);
    // Holds for the "other" level too: real-time protection is copied before Assess decides who is
    // in charge.
    EXPECT_EQ(r.real_time, c.status.Available && c.status.RealTime);
  }
}

TEST(Assess, CopiesTheReading) {
  // A full scan 30 days old is copied as it is; the newer quick scan matters only for the level.
  const Status s = HealthyWith([](Status& s) { s.FullScan = kNow - 30 * kDay; });
  const control::AVReport r = Assess(kNow, s);
  EXPECT_EQ(r.sig_version, "1.419.7.0");
  EXPECT_EQ(r.sig_updated, s.SigUpdated);
  EXPECT_EQ(r.quick_scan, s.QuickScan);
  EXPECT_EQ(r.full_scan, s.FullScan);
  // Assess fills none of these three, so they must come back empty.
  EXPECT_TRUE(r.running.empty());
  EXPECT_TRUE(r.checks.empty());
  EXPECT_TRUE(r.can.empty());
}

TEST(Assess, ThreatList) {
  // Twelve detections: one per hour, given oldest first; the two oldest are active.
  std::vector<Threat> detections;
  // Index 0 is 12 hours old and index 11 one hour. Ids 0 and 1 get status 1, which is active, and
  // the others 3, which is not.
  for (int i = 0; i < 12; ++i) {
    detections.push_back(Detection("id" + std::to_string(i), i < 2 ? 1 : 3, kNow - (12 - i) * 1h));
  }
  auto [listed, active] = threats(detections);
  ASSERT_EQ(listed.size(), 10u);
  // After sorting, the two active detections are the last two of twelve and fall outside the ten
  // listed, so a count taken from the list would be 0.
  EXPECT_EQ(active, 2);  // counted over all twelve
  for (size_t i = 0; i < listed.size(); ++i) {
    // The input order is reversed: entry 0 is one hour old and entry 9 ten hours.
    EXPECT_EQ(listed[i].time, kNow - static_cast<int>(i + 1) * 1h) << i;
  }
  EXPECT_EQ(listed[0].name, "Threat id11");
  EXPECT_EQ(listed[0].status, "Quarantined");
  EXPECT_FALSE(listed[0].active);
}

TEST(Assess, ThreatRecord) {
  const base::Time at = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
  Threat t{.ID = "2147519003",
           .Name = "Virus:Test",
           .Severity = 4,
           .StatusID = 1,
           .Detected = at + 500ms,
           .Resources = {"  ", "file:_C:\\a\\b.exe"}};
  // The id joins the threat id with whole Unix seconds. The half second is dropped there but kept
  // in the time field. The blank first resource is passed over, and the second loses its "file:_"
  // kind.
  auto [listed, active] = threats({t});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0],
            (control::AVThreat{.id = "2147519003@1714521600",
                               .name = "Virus:Test",
                               .severity = "High",
                               .file = "C:\\a\\b.exe",
                               .time = at + 500ms,
                               .status = "Detected",
                               .active = true}));
  EXPECT_EQ(active, 1);
}

// For each status in the table the own flag is the opposite of the expected result, so the row
// passes only if the status decides. Ids 106 and 0 are not in the table, and there the flag is
// taken as it is.
TEST(Assess, ActiveByStatusElseOwnFlag) {
  struct Case {
    int64_t status;
    bool own_flag;
    bool active;
    std::string name;
  } cases[] = {
      {1, false, true, "Detected"},          {2, true, false, "Cleaned"},
      {3, true, false, "Quarantined"},       {4, true, false, "Removed"},
      {5, true, false, "Allowed"},           {6, true, false, "Blocked"},
      {102, false, true, "Quarantine failed"}, {103, false, true, "Removal failed"},
      {104, false, true, "Allow failed"},    {105, false, true, "Abandoned"},
      {107, false, true, "Blocking failed"}, {106, false, false, "Unknown"},
      {0, true, true, "Unknown"},            {0, false, false, "Unknown"},
  };
  for (const auto& c : cases) {
    auto [listed, active] = threats({Detection("x", c.status, kNow, c.own_flag)});
    // Checked access makes an empty list fail the test with an exception instead of reading past
    // the end.
    EXPECT_EQ(listed.at(0).active, c.active) << c.status;
    EXPECT_EQ(listed.at(0).status, c.name) << c.status;
    EXPECT_EQ(active, c.active ? 1 : 0) << c.status;
  }
}

// Only c is newer, by one second, so it moves to the front. The equal times of a and b must keep
// their input order, which an unstable sort would not promise.
TEST(Assess, EqualTimesKeepTheirOrder) {
  auto [listed, active] =
      threats({Detection("a", 3, kNow), Detection("b", 3, kNow), Detection("c", 3, kNow + 1s)});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "Threat c");
  EXPECT_EQ(listed[1].name, "Threat a");
  EXPECT_EQ(listed[2].name, "Threat b");
}

TEST(Assess, SeverityNames) {
  // The ids have a gap: 3 lies between two known severities and still has no name.
  const std::pair<int64_t, const char*> cases[] = {{0, "Unknown"}, {1, "Low"},    {2, "Moderate"},
                                                   {3, "Unknown"}, {4, "High"},   {5, "Severe"},
                                                   {6, "Unknown"}};
  for (const auto& [id, name] : cases) EXPECT_EQ(SeverityName(id), name) << id;
}

// Covers the edges of the kind prefix. "file:_  " is blank once its kind is gone, so the search
// goes on to the next entry and gives "pid:42". A prefix of 20 letters is too long for a kind and
// stays in the result, and an empty list gives empty text.
TEST(Assess, ResourceFile) {
  struct Case {
    std::vector<std::string> resources;
    std::string file;
  } cases[] = {
      {{"file:_C:\\a\\b.exe"}, "C:\\a\\b.exe"},
      {{"containerfile:_C:\\z.zip->x.exe"}, "C:\\z.zip->x.exe"},
      {{":_C:\\x.exe"}, ":_C:\\x.exe"},  // the separator at the start is kept
      {{"", "   ", "file:_  ", "process:_pid:42"}, "pid:42"},
      {{"abcdefghijklmnopqrs:_C:\\x"}, "C:\\x"},                      // a kind of 19 letters
      {{"abcdefghijklmnopqrst:_C:\\x"}, "abcdefghijklmnopqrst:_C:\\x"},  // of 20: no kind
      {{"file:_C:\\a:_b"}, "C:\\a:_b"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resource(c.resources), c.file) << c.file;
}

// 23 h and 47 h show that started days are not counted. A time 5 h in the future reads as less
// than a day instead of giving a negative number, and zero takes the plural form.
TEST(Assess, DaysAndPlurals) {
  const std::pair<base::Duration, const char*> cases[] = {
      {23h, "less than a day"}, {-5h, "less than a day"}, {24h, "1 day"},
      {47h, "1 day"},           {48h, "2 days"},          {24h * 106, "106 days"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(days(d), text);
  EXPECT_EQ(plural(0, "threat"), "0 threats");
  EXPECT_EQ(plural(1, "threat"), "1 threat");
}

}  // namespace
}  // namespace tarn::antivirus
