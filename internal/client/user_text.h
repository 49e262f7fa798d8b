// The text users see for any error: the control server's own words when its reply gave some,
// else the error's text without a leading "control: unauthorized: ". The local API answers
// with it where a route's error comes from the control server or the network. A pure
// function; safe from any thread.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarn::client {

std::string UserText(const base::Error& err);

}  // namespace tarn::client
