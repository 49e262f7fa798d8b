// The program version, one text shared by every program, taken from the VERSION file.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The version text, read once with its surrounding white space removed.
const std::string& ProgramVersion();

// The version text inside the contents of a version file.
std::string VersionFromFileText(std::string_view file_text);

}  // namespace tarn
