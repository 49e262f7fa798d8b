// The usage text of tarnex: one line per command form, the description in a second column,
// and the common options last.
#pragma once

#include <string>

namespace tarn::cli {

std::string Usage();

}  // namespace tarn::cli
