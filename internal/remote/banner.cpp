/*
 * Words the banner's sentence from the viewers' names and scales its lengths in whole pixels.
 */
#include "internal/remote/banner.h"

#include <algorithm>

namespace tarn::remote {

// The division drops the fraction: 15 at 144 gives 22.
int DPIScale(int v, int dpi) { return dpi <= 95 ? v : v * dpi / 96; }

std::string BannerText(const std::vector<std::string>& viewers) {
  // Two views from one device name it once.
  std::vector<std::string> names;
  for (const std::string& v : viewers) {
    if (std::ranges::find(names, v) == names.end()) names.push_back(v);
  }
  if (names.empty()) return "";
  std::string text = names.front();
  for (size_t i = 1; i < names.size(); ++i) {
    // For Sam, Ana and Kim, i = 1 adds ", Ana" and i = 2 " and Kim".
    text += (i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text + (names.size() == 1 ? " is" : " are") + " viewing this screen — click to stop";
}

}  // namespace tarn::remote
