// Real scans for the PowerShell stand-in: the folders are walked by ClamAV's clamscan with a
// signature database of ours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::powershell {

struct Hit {
  std::string path;       // the infected file
  std::string signature;  // the signature's name, without ClamAV's suffix for our own databases
};

// The infected files in clamscan's output (--infected --no-summary): those of its records whose
// file exists.
std::vector<Hit> ParseHits(std::string_view out);

// Scans the folders and files under `roots` recursively. Files that cannot be read do not fail
// the scan; a scan that could not run at all does.
base::Result<std::vector<Hit>> ScanWithClam(const std::vector<std::string>& roots,
                                            const std::string& database);

}  // namespace tarn::powershell
