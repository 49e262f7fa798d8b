// What exit, via and share print and how they read their words: the list of
// public servers, the devices that share their network, the sharing line, and
// the location id or device id a word names. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/client/status.h"
#include "internal/control/exit.h"

namespace tarn::cli {

// The table of public servers: "ID  COUNTRY  CITY" and one row per location, in
// order.
std::string ExitTable(const std::vector<control::Exit>& exits);

// The via line, then "  id<TAB>name<TAB>address" for each peer that shares its
// network.
std::string ViaText(const client::Status& st, base::Time now);

// "sharing: on — … (N connections now, M in total)" or "sharing: off", with its
// line break.
std::string ShareText(const client::Status& st);

// A decimal integer with an optional sign; nothing for any other word or one
// out of range.
std::optional<int64_t> ParseLocationId(std::string_view word);

// An unsigned decimal number that fits 32 bits; nothing for any other word.
std::optional<uint32_t> ParseDeviceId(std::string_view word);

}  // namespace tarn::cli
