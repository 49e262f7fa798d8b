/*
 * Keeps the state of the progress page as plain values, with no toolkit calls. Init sets the rows,
 * SetStep moves through them, and Done or Fail ends the run; a view reads the result after each
 * call.
 */
#include "cmd/tarnex-setup/progress_page.h"

#include <array>
#include <cmath>

namespace tarn::setup {
namespace {

constexpr std::array<std::string_view, 5> kInstallSteps = {
    "Stop previous version", "Copy files", "Install service", "Register with the system",
    "Finish"};
constexpr std::array<std::string_view, 3> kRemoveSteps = {"Stop NEXLOR Tarn", "Remove settings",
                                                          "Remove files"};

}  // namespace

std::span<const std::string_view> InstallSteps() { return kInstallSteps; }
std::span<const std::string_view> RemoveSteps() { return kRemoveSteps; }

void ProgressPage::Init(std::span<const std::string_view> names) {
  names_.assign(names.begin(), names.end());
  rows_.assign(names.size(), Row::kWaiting);
}

void ProgressPage::SetStep(int n, std::string_view message) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    const int step = static_cast<int>(i) + 1;
    rows_[i] = step < n ? Row::kDone : step == n ? Row::kActive : Row::kWaiting;
  }
  // Without rows there is no share to work out, so the bar keeps its value. With 5 rows, n = 3
  // gives 2/5, so 40, and n = 5 gives 80; Done brings the rest.
  if (!rows_.empty()) {
    bar_percent_ = static_cast<int>(
        std::lround(static_cast<double>(n - 1) / static_cast<double>(rows_.size()) * 100.0));
  }
  message_ = message;
}

void ProgressPage::Done(std::string_view message, bool show_open) {
  rows_.assign(rows_.size(), Row::kDone);
  bar_percent_ = 100;
  message_ = message;
  close_enabled_ = true;
  open_shown_ = show_open;
}

// Rows and bar stay as SetStep left them, so the active row still marks where the work stopped.
void ProgressPage::Fail(std::string_view error) {
  error_ = error;
  message_ = kCouldNotFinish;
  close_enabled_ = true;
}

}  // namespace tarn::setup
