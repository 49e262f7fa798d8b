// The text users see for any error: the control server's own words when its reply gave some,
// else the error's text without a leading "control: unauthorized: ". The local API answers
// with it where a route's error comes from the control server or the network. A pure
// function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::client {

std::string UserText(const base::Error& err);

// Where accounts are made, named wherever a PC without one asks for what needs one.
inline constexpr std::string_view kSignupURL = "https://tarn.nexlor.com/signup";

// "log in to NEXLOR Tarn to <what>; anyone can sign up for free at <kSignupURL>".
base::Error NeedsAccount(std::string_view what);

}  // namespace tarn::client
