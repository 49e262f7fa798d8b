// The window's own page for the time the service does not answer: what is wrong and what to
// do about it, in the local page's colours. The window replaces it with the local page as soon
// as the service answers.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace tarn::app {

// The HTML document for a service expected at `local_api` ("127.0.0.1:41821"); with
// `other_program`, it also says that a program of another account answers there instead.
std::string NotRunningPage(std::string_view local_api, bool other_program = false);

}  // namespace tarn::app
