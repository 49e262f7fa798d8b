#include "internal/remote/banner.h"

namespace tarn::remote {

int DPIScale(int v, int dpi) { return dpi <= 95 ? v : v * dpi / 96; }

std::string BannerText(const std::vector<std::string>& viewers) {
  if (viewers.empty()) return "";
  std::string names = viewers.front();
  for (size_t i = 1; i < viewers.size(); ++i) {
    names += (i + 1 == viewers.size() ? " and " : ", ") + viewers[i];
  }
  return names + (viewers.size() == 1 ? " is" : " are") + " viewing this screen — click to stop";
}

}  // namespace tarn::remote
