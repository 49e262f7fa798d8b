#include "tools/control/proof_tries.h"

#include <fmt/format.h>

#include "internal/httpserve/address_key.h"

namespace tarn::controlserver {

// An account takes fewer wrong tries than an address, which may be an office's, and waits
// less long, since anyone may type wrong tries for it.
ProofTries::ProofTries(base::Clock& clock)
    : accounts_(clock, {.free_tries = 5,
                        .first_wait = std::chrono::seconds(1),
                        .longest_wait = std::chrono::minutes(15)}),
      addresses_(clock, {.free_tries = 20,
                         .first_wait = std::chrono::seconds(1),
                         .longest_wait = std::chrono::hours(1)}) {}

std::optional<HttpResponse> ProofTries::Take(std::string_view account,
                                             std::string_view remote_ip) {
  const std::string address = httpserve::AddressKey(remote_ip);
  base::Duration wait = accounts_.Take(account);
  if (wait == base::Duration::zero()) {
    wait = addresses_.Take(address);
    if (wait > base::Duration::zero()) accounts_.Right(account);  // nothing was tried
  }
  if (wait == base::Duration::zero()) return std::nullopt;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  HttpResponse answer = ErrorReply(
      429, fmt::format("Too many wrong tries. Wait {} seconds, then try again.", seconds));
  answer.headers.emplace_back("Retry-After", std::to_string(seconds));
  return answer;
}

// The account's owner, who knows the secret, starts its count again; an address does not, or a
// guesser could clear its own with the secret of an account of its own.
void ProofTries::Settle(std::string_view account, std::string_view remote_ip, bool wrong) {
  if (wrong) return;
  accounts_.Forget(account);
  addresses_.Right(httpserve::AddressKey(remote_ip));
}

}  // namespace tarn::controlserver
