/*
 * Opens X displays, with a cookie from a given authority file if one is named, and turns Xlib's
 * process-wide error callbacks into state per connection. OnError records an error code under the
 * display it belongs to; a caller issues requests and then calls Sync, which collects that code
 * and clears it. A broken connection instead sets a flag shared with its XConnection, which Sync
 * and XFailure look at through Lost.
 */
#include "internal/base/system_error.h"
#include "internal/remote/x_connection_linux.h"

#include <X11/Xauth.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

namespace tarn::remote {
namespace {

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

std::mutex errors_mu;
std::map<::Display*, int>& Errors() {
  // Allocated and never freed, so that an error reported while the program exits still finds the
  // map.
  static auto* errors = new std::map<::Display*, int>;
  return *errors;
}

int OnError(::Display* dpy, XErrorEvent* e) {
  std::lock_guard lock(errors_mu);
  int& code = Errors()[dpy];
  // Keeps the first error until Sync takes it; later ones may merely follow from it.
  if (code == 0) code = e->error_code;
  return 0;
}

// Called for a display that went away: the connection is marked lost, the program goes on.
int OnIOError(::Display*) { return 0; }
// Xlib's default here ends the process. This one returns after raising the flag that Open
// registered for the display.
void OnIOErrorExit(::Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to be the first Xlib call, which is why Open runs this function before anything else.
    XInitThreads();
    XSetErrorHandler(OnError);
    XSetIOErrorHandler(OnIOError);
  });
}

// The display number of ":N", ":N.S" or "host:N".
std::optional<std::string> DisplayNumber(const std::string& display) {
  // "localhost:10.0" gives "10" and ":0" gives "0"; ":" or a name without a colon gives none.
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string n = display.substr(colon + 1);
  if (const size_t dot = n.find('.'); dot != std::string::npos) n.resize(dot);
  if (n.empty()) return std::nullopt;
  return n;
}

struct Cookie {
  std::string name;
  std::string data;
};

// The cookie that an authority file holds for the display.
base::Result<Cookie> ReadCookie(const std::string& file, const std::string& display) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return base::Fail(base::ErrnoError("authority file " + file));
  const auto number = DisplayNumber(display);
  std::optional<Cookie> found;
  while (Xauth* a = XauReadAuth(f)) {
    // The entry's fields are counted bytes without a closing zero, so each copy needs its length.
    const std::string n(a->number, a->number_length);
    const std::string name(a->name, a->name_length);
    // An entry without a display number serves every display.
    if (!found && number && (n.empty() || n == *number) && name == kCookieName) {
      // The first match wins. The loop still reads on to the end, and each entry is released
      // whether it matched or not.
      found = Cookie{name, std::string(a->data, a->data_length)};
    }
    XauDisposeAuth(a);
  }
  std::fclose(f);
  if (!found) {
    return base::Fail(base::Error(fmt::format("authority file {} has no cookie for {}", file,
                                              display)));
  }
  return *found;
}

}  // namespace

base::Result<std::unique_ptr<XConnection>> XConnection::Open(const std::string& display,
                                                             const std::string& authority) {
  InstallHandlers();
  const char* name = display.empty() ? nullptr : display.c_str();
  ::Display* dpy = nullptr;
  if (authority.empty()) {
    dpy = XOpenDisplay(name);
  } else {
    // An empty name means the default display; XDisplayName yields the name that XOpenDisplay will
    // use, so the cookie is looked up for the same display.
    const std::string shown = display.empty() ? XDisplayName(nullptr) : display;
    auto cookie = ReadCookie(authority, shown);
    if (!cookie) return base::Fail(cookie.error());
    // The authorisation to use is process-wide state of Xlib: set it for this open only.
    static std::mutex auth_mu;
    // Held from setting to clearing, so that two opens at once cannot use each other's cookie.
    std::lock_guard lock(auth_mu);
    XSetAuthorization(cookie->name.data(), static_cast<int>(cookie->name.size()),
                      cookie->data.data(), static_cast<int>(cookie->data.size()));
    dpy = XOpenDisplay(name);
    XSetAuthorization(nullptr, 0, nullptr, 0);
  }
  if (dpy == nullptr) {
    return base::Fail(
        base::Error(fmt::format("cannot open the X display {}", XDisplayName(name))));
  }
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // Xlib keeps a bare pointer to the flag. The shared_ptr moves into the connection, which leaves
  // the flag at the same address.
  XSetIOErrorExitHandler(dpy, OnIOErrorExit, lost.get());
  return std::unique_ptr<XConnection>(new XConnection(dpy, std::move(lost)));
}

XConnection::~XConnection() {
  // Closing comes before the erase, because it can still bring in errors, which OnError would
  // record under this display. A code left behind could be taken for that of a later display at
  // the same address.
  XCloseDisplay(dpy_);
  std::lock_guard lock(errors_mu);
  Errors().erase(dpy_);
}

int XConnection::Sync() {
  // Waits until the server has handled the requests sent so far, so that their errors are recorded
  // before the map is read. errors_mu must not be held yet: OnError takes it during this call.
  if (!Lost()) XSync(dpy_, False);
  std::lock_guard lock(errors_mu);
  auto it = Errors().find(dpy_);
  // A lost display counts as a failure even with no error recorded, so 0 is not returned for one.
  if (it == Errors().end()) return Lost() ? BadImplementation : 0;
  const int code = it->second;
  Errors().erase(it);
  return code;
}

base::Error XFailure(const XConnection& x, std::string_view what) {
  if (x.Lost()) return base::Error(fmt::format("{}: the X display is gone", what));
  return base::Error(fmt::format("{} failed", what));
}

}  // namespace tarn::remote
