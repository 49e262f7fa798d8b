// How the control client reports a refused or failed reply: ErrUnauthorized for 401 and 403,
// a StatusError for any other failed code (matching ErrUnavailable for 503), and the text the
// user sees, taken from the reply. Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::control {

// The server refused the node token (401 or 403); the error reads
// "control: unauthorized: " followed by the reply's error text.
inline constexpr base::ErrorKind ErrUnauthorized{"control: unauthorized"};
// A StatusError of code 503 is of this kind, and no other is.
inline constexpr base::ErrorKind ErrUnavailable{"control: unavailable"};

// The detail of a reply whose code is neither 2xx nor 401/403; find it with base::As.
struct StatusError {
  std::string method;
  std::string path;  // below the base URL, such as /api/v1/map
  int code = 0;
  std::string text;  // ErrorText of the reply

  // "control: POST /api/v1/map: 502 Bad Gateway", carrying this detail.
  base::Error ToError() const;
};

// The error text of a failed reply: the "error" of an error body, else the trimmed body cut at
// 200 bytes unless it looks like markup, else the code's reason phrase.
std::string ErrorText(int code, std::string_view body);

// The standard reason phrase of an HTTP code, such as "Bad Gateway"; empty when it has none.
std::string_view StatusText(int code);

}  // namespace tarn::control
