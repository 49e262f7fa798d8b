/*
 * Picks the text to show for an error and builds the error that asks for an account.
 */
#include "internal/client/user_text.h"

#include "internal/control/errors.h"

namespace tarn::client {

std::string UserText(const base::Error& err) {
  if (const auto* status = base::As<control::StatusError>(err); status && !status->text.empty()) {
    return status->text;
  }
  // Client::Do puts this prefix before its text for a 401 or 403, so both strings must change
  // together.
  constexpr std::string_view kUnauthorized = "control: unauthorized: ";
  std::string_view text = err.Text();
  if (text.starts_with(kUnauthorized)) text.remove_prefix(kUnauthorized.size());
  return std::string(text);
}

base::Error NeedsAccount(std::string_view what) {
  return base::Errorf("log in to NEXLOR Tarn to {}; anyone can sign up for free at {}", what,
                      kSignupURL);
}

}  // namespace tarn::client
