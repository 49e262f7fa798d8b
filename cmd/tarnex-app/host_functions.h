// The nine functions the window binds into the local web page: their names and arguments,
// the script that defines them in the page, and the checking of one call before the window's
// host runs it. What each function does is the Host's; this file is plain C++ so the calls'
// rules are tested without a window.
//
// Thread-safety: CallHostFunction runs on the window's thread, like the Host it calls.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::app {

// One of the user's standard folders, as the page shows it.
struct HomeFolder {
  std::string name;
  std::string path;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    v("path", self.path);
  }
};

// What the page can ask of the window. Functions that finish later (the dialogs) take a
// callback, called exactly once.
class Host {
 public:
  virtual ~Host() = default;
  virtual void OpenExternal(const std::string& url) = 0;
  virtual base::Result<void> OpenWindowsSecurity() = 0;
  // Fails silently, as openExternal does: the page has nothing to show for it.
  virtual void OpenRdp(const std::string& address) = 0;
  virtual void PickFolder(const std::string& title,
                          std::function<void(base::Result<std::string>)> done) = 0;
  virtual std::optional<std::vector<HomeFolder>> HomeFolders() = 0;
  virtual void SetFullScreen(bool on) = 0;
  virtual void QuitApp() = 0;
  virtual bool CopySecret(const std::string& text) = 0;
  virtual void SaveTextFile(const std::string& name, const std::string& text,
                            std::function<void(bool)> done) = 0;
};

// The answer to one call: the result as a JSON value (null for none), or the error text the
// page's promise is rejected with.
using HostReply = std::function<void(base::Result<boost::json::value>)>;

// The functions' names, in the order they are bound.
std::span<const std::string_view> HostFunctionNames();

// Runs one call the page sent, {"fn": NAME, "args": [...]}: a wrong argument count or type is
// refused before the function runs.
void CallHostFunction(Host& host, const boost::json::value& message, HostReply reply);

// The page script that defines every function as a global that posts its call to the script
// message handler `handler` and returns the promise of its answer.
std::string HostFunctionScript(std::string_view handler);

}  // namespace tarn::app
