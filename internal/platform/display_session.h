// The graphical session that is on this PC's screen now, so that the service can start a
// program in it (the console agent) or press keys on it (Ctrl+Alt+Del).
//
// Where a session manager runs (logind), it names the sessions; when it runs none with a
// display, or does not run, the machine's key store names the display, its authority file and
// the user signed in there (values Display, XAuthority and User under kTarnKey), for a display
// started outside any session manager.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/registry.h"

namespace tarn::platform {

inline constexpr base::ErrorKind ErrNoScreenSession{"this PC has no screen session right now"};

// The key store's values that name the display when no session manager runs.
inline constexpr std::string_view kDisplayValue = "Display";
inline constexpr std::string_view kXAuthorityValue = "XAuthority";
inline constexpr std::string_view kUserValue = "User";

struct DisplaySession {
  std::string id;          // the session manager's id; empty when the key store named it
  std::string display;     // the X display, such as ":0"
  std::string xauthority;  // its authority file; empty when the display needs none
  std::string user;        // the signed-in user; empty at a sign-in screen
  bool operator==(const DisplaySession&) const = default;
};

// One session as the session manager describes it.
struct LoginSession {
  std::string id;
  std::string user;
  std::string seat;     // "seat0" for the PC's own screen; empty for a remote session
  std::string display;  // empty for a session without an X display
  std::string state;    // "active" (on the screen of its seat, or a remote one in use), ...
  std::string klass;    // "user" for a signed-in user, "greeter" for the sign-in screen
  bool active = false;  // the foreground session of its seat
  int leader = 0;       // the process that started it
};

// Which of the sessions is on the screen: the console's session when a user is signed in
// there; else another session in use by a signed-in user; else the console's sign-in screen.
// Only sessions with an X display count. None when none fits.
std::optional<size_t> PickLoginSession(const std::vector<LoginSession>& sessions);

// The session on the screen now; ErrNoScreenSession when there is none.
base::Result<DisplaySession> ActiveDisplaySession(const Registry& registry = Registry::Machine());

// The environment a program needs to reach the session's display.
std::vector<std::pair<std::string, std::string>> DisplayEnvironment(const DisplaySession& s);

}  // namespace tarn::platform
