// The password manager's copies: a text put on the desktop's clipboard so that clipboard
// managers and history leave it alone, and taken off again after a while unless something
// else was copied meanwhile.
//
// Here the clipboard is the X selection CLIPBOARD held by this process through GTK: the text
// stays in our memory and is handed to each program that pastes. It is offered with the
// x-kde-passwordManagerHint target set to "secret", which clipboard managers read as "do
// not keep this", and it is never handed to a clipboard manager to keep after we end. When
// the time is up and we still own the selection we give it up and wipe our copy; when
// another program took the selection first, its content stays.
//
// Thread-safety: GTK's rule; create, copy and destroy on the window's thread. The clearing
// runs on the same thread's main loop, so copying and clearing never overlap.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tarn::app {

class SecretClipboard {
 public:
  static constexpr std::chrono::milliseconds kClearAfter = std::chrono::seconds(30);

  explicit SecretClipboard(std::chrono::milliseconds clear_after = kClearAfter);
  ~SecretClipboard();
  SecretClipboard(const SecretClipboard&) = delete;
  SecretClipboard& operator=(const SecretClipboard&) = delete;

  // Puts the text on the clipboard and schedules its clearing, cancelling the clearing of an
  // earlier copy. False when the clipboard could not be taken (nothing was copied).
  bool Copy(const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarn::app
