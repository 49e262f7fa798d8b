// Where the window lets the page go: the page stays on the local API's own origin, outside
// web addresses go to the user's browser, and everything else is refused. Also the rule of the
// openExternal function for the addresses it hands on.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn::app {

// The address of the local web page for a local-API address such as 127.0.0.1:41821.
std::string PageAddress(std::string_view local_api);

// The origin of an absolute http or https address (scheme and authority, lower case, a default
// port left out); empty for any other address.
std::string OriginOf(std::string_view url);

// Whether openExternal hands the address on: an http or https address of at least 9 bytes.
bool IsExternalAddress(std::string_view url);

enum class Navigation {
  kStay,     // load it in the window
  kBrowser,  // hand it to the user's browser and stay
  kRefuse,   // do nothing
};

// What started a navigation.
enum class NavigationCause {
  kOpened,    // a link followed, or a new window asked for
  kLoaded,    // any other load: an inner frame's document, a script's or a form's
  kRedirect,  // a server's redirect of either
};

// What happens to a navigation of the window (its document, an inner frame or a new window)
// to `url`. Only the page's own origin and blank documents load; only a link or a new window
// of another origin reaches the browser, so a frame of another origin inside the page or a
// redirect elsewhere is dropped.
Navigation DecideNavigation(std::string_view page_origin, std::string_view url,
                            NavigationCause cause);

}  // namespace tarn::app
