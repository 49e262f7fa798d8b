// The window program from its command line to its exit status: one window per user, the wait
// for the service, the window, and the browser when no window can be shown.
//
// Thread-safety: call once, from the program's main thread.
#pragma once

#include <string>
#include <vector>

namespace tarn::app {

// `probe_script` is added to the page by the tests' probe only; the product passes none.
int RunApp(const std::vector<std::string>& args, const std::string& probe_script = "");

}  // namespace tarn::app
