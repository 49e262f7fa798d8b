/*
 * Sorts the addresses the window is asked to load by comparing origins as normalised strings.
 * DecideNavigation puts each url through OriginOf and compares the result with page_origin, which
 * must therefore be in the same form: lower case and without a default port.
 */
#include "cmd/tarnex-app/navigation_rules.h"

#include <algorithm>
#include <cctype>

namespace tarn::app {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: tolower on a negative char is undefined.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string PageAddress(std::string_view local_api) {
  return "http://" + std::string(local_api) + "/";
}

std::string OriginOf(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  const std::string scheme = Lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(colon + 3);
  std::string authority = Lower(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.empty()) return "";
  const std::string_view default_port = scheme == "http" ? ":80" : ":443";
  // The port of an IPv6 literal follows its closing bracket; a bare ":80" ending is a port.
  if (authority.ends_with(default_port) && authority.find('@') == std::string::npos) {
    authority.resize(authority.size() - default_port.size());
  }
  return scheme + "://" + authority;
}

bool IsExternalAddress(std::string_view url) {
  return url.size() >= 9 && (url.starts_with("https://") || url.starts_with("http://"));
}

Navigation DecideNavigation(std::string_view page_origin, std::string_view url,
                            NavigationCause cause) {
  const std::string origin = OriginOf(url);
  // Addresses without a web origin give an empty string, which must not match an empty
  // page_origin.
  if (!origin.empty() && origin == page_origin) return Navigation::kStay;
  if (url == "about:blank") return Navigation::kStay;
  if (cause == NavigationCause::kOpened && !origin.empty() && IsExternalAddress(url)) {
    return Navigation::kBrowser;
  }
  return Navigation::kRefuse;
}

}  // namespace tarn::app
