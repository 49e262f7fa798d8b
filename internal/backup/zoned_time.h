// A moment together with the UTC offset it was written in. A snapshot records when it was made
// in the local time of the device that made it; days, weeks and months of that snapshot are
// those of the recorded offset, wherever it is read. JSON form: RFC 3339 with that offset.
// A plain value.
#pragma once

#include <boost/json.hpp>
#include <chrono>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::backup {

struct ZonedTime {
  base::Time at{};
  std::chrono::seconds offset{0};

  bool operator==(const ZonedTime&) const = default;
};

// The moment in this machine's time zone.
ZonedTime InLocalZone(base::Time at);

boost::json::value TarnToJson(const ZonedTime& t);
base::Result<void> TarnFromJson(const boost::json::value& v, ZonedTime& out);

}  // namespace tarn::backup
