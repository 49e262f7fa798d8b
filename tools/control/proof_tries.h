// Tries of a vault's secrets (a master password's proof, a recovery code's, an account
// password), bounded both by the account they name and by the caller's address (an IPv6 one
// by its /64): each may get a few wrong, then waits ever longer (guess_limit.h); a right try
// starts the account's count again. A refused try is answered 429 with when to try again.
// Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "tools/control/guess_limit.h"
#include "tools/control/http.h"

namespace tarn::controlserver {

class ProofTries {
 public:
  explicit ProofTries(base::Clock& clock);

  // Takes a try of the account from the address; the refusal when either must still wait.
  std::optional<HttpResponse> Take(std::string_view account, std::string_view remote_ip);
  // How the try taken came out: a wrong one stays counted for both, a right one clears the
  // account's count.
  void Settle(std::string_view account, std::string_view remote_ip, bool wrong);

 private:
  GuessLimit accounts_;
  GuessLimit addresses_;
};

}  // namespace tarn::controlserver
