// The window of the window program: a web view that shows the local web page, keeps it on the
// local API's origin (other web addresses go to the user's browser) and answers the page's
// host-function calls, which it alone receives.
//
// Thread-safety: GTK's rule; build, run and destroy on the program's main thread, after
// gtk_init. Every host function runs there too.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace tarn::app {

struct WindowOptions {
  std::string page_address;  // "http://127.0.0.1:41821/"
  std::string data_folder;   // the web view's own data (the page's local storage among it)
  // A script the tests' probe adds to the page after the host functions; its console lines
  // then go to standard output. Empty in the product.
  std::string probe_script;
};

class AppWindow {
 public:
  // Creates the window and its web view; an error when there is no desktop to show it on.
  static base::Result<std::unique_ptr<AppWindow>> Create(const WindowOptions& opts);
  ~AppWindow();

  // Loads the page and runs until the window is closed or the page calls quitApp.
  void Run();

  struct Impl;

 private:
  explicit AppWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::app
