// The viewing banner: while someone views this PC's screen, a slim strip stays on top at the
// top of the screen with a text such as "Sam is viewing this screen — click to stop"; a click
// on it stops the sessions it names.
//
// The process keeps one list of the viewers being shown and one banner for all of them:
// "Sam and Ana are viewing this screen — click to stop", a device named once however many of
// its views there are, and a click on it starts the stop action of each. A session's hide
// action takes its viewer off the list; the banner goes with the last of them. The banner is
// as wide as its text needs (never narrower than its base width), stays centred and whole on
// the screen when the screen's size changes, and raises itself over any window that covers
// it except another banner, so that banners of several agents never fight for the top.
//
// Thread-safety: ShowBanner and the hide actions may be called from any task; the banner
// runs its window on a task of its own, and a click starts the stop actions on others.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::remote {

inline constexpr std::string_view kBannerClass = "NexlorTarnRemoteBanner";
inline constexpr std::string_view kBannerTitle = "NEXLOR Tarn Remote Desktop";
inline constexpr int kBannerWidth = 520;  // at 96 dots per inch: the narrowest it gets
inline constexpr int kBannerHeight = 36;
inline constexpr int kBannerFontHeight = 15;

// Shows that `viewer` views this screen; a click runs `stop` (with those of the other
// viewers shown). Returns the action that hides it, which takes the viewer off the list
// also when no banner could be shown.
std::function<void()> ShowBanner(const std::string& viewer, std::function<void()> stop);

// The banner's text for the viewers, in the order they came, each name once; empty for none.
std::string BannerText(const std::vector<std::string>& viewers);

// A length of v pixels at 96 dots per inch, at `dpi`; v itself when dpi is 95 or less (not
// known).
int DPIScale(int v, int dpi);

}  // namespace tarn::remote
