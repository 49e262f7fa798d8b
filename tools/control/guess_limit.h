// A bound on guessing a secret (a PIN, a master password's proof): each key (an account, an
// address, a PC) may get a few tries wrong at no cost; from then on every wrong try makes the
// key wait before its next one, twice as long each time up to a longest wait. A try is counted
// as wrong from the moment it is taken, so that tries sent all at once cannot slip past the
// count, and taken back once it proves right. A key is forgotten once it has been quiet for a
// while. The table holds at most `max_keys`, each by its SHA-256, so that a long key that a
// caller chose (an e-mail address nobody has) takes no more room than another; when it is
// full, the key quiet for longest goes.
// Waits are measured on the clock's monotonic reading. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace tarn::controlserver {

struct GuessLimitOptions {
  int free_tries = 5;
  base::Duration first_wait = std::chrono::seconds(30);
  base::Duration longest_wait = std::chrono::hours(1);
  base::Duration forget_after = std::chrono::hours(24);  // after the key's last wrong try
  size_t max_keys = 100000;
};

class GuessLimit {
 public:
  GuessLimit(base::Clock& clock, GuessLimitOptions opts);

  // How long the key must still wait before its next try; zero when it may try now.
  base::Duration WaitOf(std::string_view key);
  // Takes a try for the key, counted as wrong until Right says otherwise; when the key must
  // still wait, takes none and answers how long.
  base::Duration Take(std::string_view key);
  // The try taken was right: it is not counted.
  void Right(std::string_view key);
  // Forgets the key's wrong tries (the secret they were guessing has changed).
  void Forget(std::string_view key);

 private:
  using Instant = base::MonoTime;
  struct Entry {
    int wrong = 0;
    Instant last;
  };

  base::Duration WaitAfter(int wrong) const;
  base::Duration WaitLocked(const Entry& e, Instant now) const;
  void MakeRoomLocked(Instant now);

  base::Clock& clock_;
  const GuessLimitOptions opts_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // by the key's hash
};

}  // namespace tarn::controlserver
