// Test-only helpers for antivirus care: the PowerShell stand-in's state as a test writes it
// (the build lays the stand-in out where the engine finds it), the trace of what it ran, and
// folders with and without the harmless standard test file, which its scans find for real.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/client/test_support.h"

namespace tarn::client::testing {

inline constexpr std::string_view kTestVirus =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The name the stand-in's signatures give the test file.
inline constexpr std::string_view kTestVirusName = "Tarn.TestFile.EICAR";

// What the stand-in's Defender says and does.
struct Defender {
  bool realtime = true;
  bool tamper = false;
  std::string mode = "Normal";
  base::Time sig_updated;
  base::Time quick_scan;
  std::vector<std::string> quick_roots;  // what a quick scan walks
  // Security Center's products: name and product state.
  std::vector<std::pair<std::string, int64_t>> products;
  // A detection the stand-in already holds: threat id, time and file.
  struct Detection {
    int64_t id = 0;
    base::Time at;
    std::string file;
  };
  std::vector<Detection> detections;
  std::string exception;  // every script throws this
  int64_t delay_ms = 0;   // every script waits this long first
};

// A Defender with nothing to care for at `now`: real-time protection on, definitions an
// hour old, a quick scan a day ago.
inline Defender Healthy(base::Time now) {
  return {.sig_updated = now - std::chrono::hours(1), .quick_scan = now - std::chrono::hours(24)};
}

// The stand-in's state file in a folder of the test's; its runs are traced there.
class StandIn {
 public:
  explicit StandIn(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ::setenv("TARN_POWERSHELL_STATE", State().c_str(), 1);
  }
  ~StandIn() { ::unsetenv("TARN_POWERSHELL_STATE"); }

  void Write(const Defender& d) const {
    boost::json::array products;
    for (const auto& [name, state] : d.products) {
      products.push_back({{"displayName", name}, {"productState", state}});
    }
    boost::json::array detections;
    boost::json::array catalogue;
    for (const auto& hit : d.detections) {
      catalogue.push_back({{"ThreatID", hit.id}, {"ThreatName", "Old.Threat"}, {"IsActive", true}});
      detections.push_back({{"ThreatID", hit.id},
                            {"ThreatStatusID", 1},
                            {"InitialDetectionTime", base::FormatTime(hit.at)},
                            {"LastThreatStatusChangeTime", base::FormatTime(hit.at)},
                            {"Resources", boost::json::array{"file:_" + hit.file}}});
    }
    boost::json::array roots;
    for (const auto& root : d.quick_roots) roots.emplace_back(root);
    boost::json::object faults;
    if (!d.exception.empty()) faults["exception"] = d.exception;
    if (d.delay_ms > 0) faults["delay_ms"] = d.delay_ms;
    const boost::json::object state = {
        {"trace", dir_ + "/trace"},
        {"computer_status",
         {{"RealTimeProtectionEnabled", d.realtime},
          {"IsTamperProtected", d.tamper},
          {"AMRunningMode", d.mode},
          {"AntivirusSignatureLastUpdated", Text(d.sig_updated)},
          {"QuickScanEndTime", Text(d.quick_scan)}}},
        {"products", products},
        {"threat_catalogue", catalogue},
        {"detections", detections},
        {"scan_roots", {{"quick", roots}, {"full", boost::json::array{}}}},
        {"faults", faults},
    };
    WriteText(State(), base::json::Write(state));
  }

  // How many times the stand-in ran the script ("status", "scan", "update", "realtime",
  // "remove").
  size_t Runs(std::string_view script) const {
    std::istringstream trace(ReadText(dir_ + "/trace"));
    size_t n = 0;
    for (std::string line; std::getline(trace, line);) {
      const size_t blank = line.find(' ');
      n += blank != std::string::npos && std::string_view(line).substr(blank + 1) == script;
    }
    return n;
  }

  // A folder with a text file and, when infected, the test file in a subfolder; gives the
  // folder.
  std::string Folder(const std::string& name, bool infected) const {
    const std::filesystem::path folder = std::filesystem::path(dir_) / name;
    std::filesystem::create_directories(folder / "sub");
    WriteText((folder / "notes.txt").string(), "nothing to see\n");
    if (infected) WriteText(Infected(folder.string()), kTestVirus);
    return folder.string();
  }
  // The test file of an infected folder.
  static std::string Infected(const std::string& folder) { return folder + "/sub/test.com"; }

 private:
  std::string State() const { return dir_ + "/defender.json"; }
  static std::string Text(base::Time t) { return base::IsZero(t) ? "" : base::FormatTime(t); }

  std::string dir_;
};

}  // namespace tarn::client::testing
