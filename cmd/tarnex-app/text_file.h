// Saving a text file the page offers (the password manager's recovery code and export): the
// proposed name made safe, the one file filter, and the write itself.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::app {

// The name with every character a file name cannot hold (< > : " / \ | ? * and the control
// characters) replaced by "_".
std::string SafeFileName(std::string_view name);

// The one filter the save dialog offers: CSV files for a name ending in ".csv" (any case),
// else text files.
struct FileFilter {
  std::string label;
  std::string pattern;
};
FileFilter SaveFilter(std::string_view safe_name);

// Writes the text's bytes unchanged to `path`, creating or truncating it; the file is left
// readable by its owner only, since what is saved here is secret.
base::Result<void> WriteTextFile(const std::string& path, std::string_view text);

}  // namespace tarn::app
