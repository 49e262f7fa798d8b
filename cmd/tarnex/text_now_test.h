// For tests: the moment the command texts are printed at, 2026-01-02 15:04:05 UTC, one for
// every test of the texts so that ages and dates read the same in each.
#pragma once

#include <chrono>

#include "internal/base/time.h"

namespace tarn::cli {

inline const base::Time kNow = base::Time{} + std::chrono::seconds(1767366245);

}  // namespace tarn::cli
