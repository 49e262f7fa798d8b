// The viewing banner: while someone views this PC's screen, a slim strip stays on top at the
// top of the screen with a text such as "Sam is viewing this screen — click to stop"; a click
// on it stops the sessions it names.
//
// The process keeps one list of the viewers being shown: every banner names all of them,
// "Sam and Ana are viewing this screen — click to stop", and a click on any banner starts
// the stop action of each. A session's hide action takes its viewer off the list, so the
// banners that stay name the viewers still there.
//
// Thread-safety: ShowBanner and the hide actions may be called from any task; each banner
// runs its window on a task of its own, and a click starts the stop actions on others.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::remote {

inline constexpr std::string_view kBannerClass = "NexlorTarnRemoteBanner";
inline constexpr std::string_view kBannerTitle = "NEXLOR Tarn Remote Desktop";
inline constexpr int kBannerWidth = 520;  // at 96 dots per inch
inline constexpr int kBannerHeight = 36;
inline constexpr int kBannerFontHeight = 15;

// Shows that `viewer` views this screen; a click runs `stop` (with those of the other
// viewers shown). Returns the action that hides it, which takes the viewer off the list
// also when no banner could be shown.
std::function<void()> ShowBanner(const std::string& viewer, std::function<void()> stop);

// The banner's text for the viewers, in the order they came; empty for none.
std::string BannerText(const std::vector<std::string>& viewers);

// A length of v pixels at 96 dots per inch, at `dpi`; v itself when dpi is 95 or less (not
// known).
int DPIScale(int v, int dpi);

}  // namespace tarn::remote
