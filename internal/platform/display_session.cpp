/*
 * Ranks login sessions in one pass to find the one on the screen, and builds the variables that
 * point a program at a display.
 */
#include "internal/platform/display_session.h"

namespace tarn::platform {
namespace {

bool OnScreen(const LoginSession& s) { return !s.display.empty() && s.state == "active"; }
bool IsConsole(const LoginSession& s) { return s.seat == "seat0" && s.active; }

}  // namespace

std::optional<size_t> PickLoginSession(const std::vector<LoginSession>& sessions) {
  std::optional<size_t> first_user;
  std::optional<size_t> console_greeter;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const LoginSession& s = sessions[i];
    if (!OnScreen(s)) continue;
    if (s.klass == "user") {
      // Nothing outranks this, so the search ends; lesser candidates wait for the full pass. With
      // a console greeter at 0 and an active remote user at 1, the result is 1.
      if (IsConsole(s)) return i;
      if (!first_user) first_user = i;
    } else if (s.klass == "greeter" && IsConsole(s) && !console_greeter) {
      console_greeter = i;
    }
  }
  return first_user ? first_user : console_greeter;
}

std::vector<std::pair<std::string, std::string>> DisplayEnvironment(const DisplaySession& s) {
  std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", s.display}};
  if (!s.xauthority.empty()) env.emplace_back("XAUTHORITY", s.xauthority);
  return env;
}

}  // namespace tarn::platform
