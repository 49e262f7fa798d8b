// English names of the countries where public servers may stand. Pure function over a fixed
// table; safe from any thread.
#pragma once

#include <string_view>

namespace tarn::control {

// The name for an ISO 3166-1 alpha-2 code (exact, case-sensitive), or the code itself.
std::string_view CountryName(std::string_view code);

}  // namespace tarn::control
