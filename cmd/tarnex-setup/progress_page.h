// What the installer's progress window shows: its list of steps, the bar, the message line,
// the error box and the two buttons, changed by the four calls the work makes. The window
// draws this model; the rules of the page live here, apart from any toolkit.
//
// Thread-safety: none; the window's thread owns it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::setup {

// The steps that the window lists for an installation and for a removal.
std::span<const std::string_view> InstallSteps();
std::span<const std::string_view> RemoveSteps();

inline constexpr std::string_view kPreparing = "Preparing\u2026";
inline constexpr std::string_view kCouldNotFinish = "Setup could not finish.";

class ProgressPage {
 public:
  enum class Row { kWaiting, kActive, kDone };

  // One row per step, every one waiting.
  void Init(std::span<const std::string_view> names);
  // Rows before step n (from 1) done, row n active, the rest waiting; the bar at the share of
  // steps before n.
  void SetStep(int n, std::string_view message);
  // Every row done, the bar full, "Close" enabled and, with `show_open`, the button that
  // opens the program shown.
  void Done(std::string_view message, bool show_open);
  // The error shown in its box; "Close" enabled.
  void Fail(std::string_view error);

  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<Row>& Rows() const { return rows_; }
  int BarPercent() const { return bar_percent_; }
  const std::string& Message() const { return message_; }
  const std::string& Error() const { return error_; }  // empty: the box is hidden
  bool CloseEnabled() const { return close_enabled_; }
  bool OpenShown() const { return open_shown_; }

 private:
  std::vector<std::string> names_;
  std::vector<Row> rows_;
  int bar_percent_ = 0;
  std::string message_{kPreparing};
  std::string error_;
  bool close_enabled_ = false;
  bool open_shown_ = false;
};

}  // namespace tarn::setup
