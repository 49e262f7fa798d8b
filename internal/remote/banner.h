// The viewing banner: while someone views this PC's screen, a slim strip stays on top at the
// top of the screen with a text such as "Sam is viewing this screen — click to stop"; a click
// on it starts the session's stop action.
//
// The text and the stop action are one pair for the whole process: each ShowBanner replaces
// them for every banner it shows.
//
// Thread-safety: ShowBanner and the hide actions may be called from any task; each banner
// runs its window on a task of its own, and a click starts the stop action on another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarn::remote {

inline constexpr std::string_view kBannerClass = "NexlorTarnRemoteBanner";
inline constexpr std::string_view kBannerTitle = "NEXLOR Tarn Remote Desktop";
inline constexpr int kBannerWidth = 520;  // at 96 dots per inch
inline constexpr int kBannerHeight = 36;
inline constexpr int kBannerFontHeight = 15;

// Shows a banner with the text; a click runs `stop`. Returns the action that hides it, which
// does nothing when the banner could not be shown.
std::function<void()> ShowBanner(const std::string& text, std::function<void()> stop);

// A length of v pixels at 96 dots per inch, at `dpi`; v itself when dpi is 95 or less (not
// known).
int DPIScale(int v, int dpi);

}  // namespace tarn::remote
