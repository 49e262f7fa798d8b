// Ctrl+Alt+Del on X11: the key combination itself, pressed through XTest on the display of
// the session that is on the screen now.
#include "internal/platform/display_session.h"
#include "internal/remote/sas.h"
#include "internal/remote/x_input_linux.h"

namespace tarn::remote {
namespace {

constexpr std::string_view kCannotPress =
    "this version of Windows cannot press Ctrl+Alt+Del for a program";

// The keys in the order they go down; they come up in reverse.
constexpr std::string_view kSequence[] = {"ControlLeft", "AltLeft", "Delete"};

}  // namespace

base::Result<bool> SendSAS(const platform::Registry& registry) {
  auto session = platform::ActiveDisplaySession(registry);
  if (!session) return base::Fail(session.error());
  // A display that cannot be reached or takes no injected keys cannot be pressed on.
  auto x = OpenXTest(session->display, session->xauthority);
  if (!x) return base::Fail(base::Error(std::string(kCannotPress)));
  auto changed = AllowServiceSAS(registry);
  if (!changed) {
    return base::Fail(
        base::Errorf("Windows did not let NEXLOR Tarn allow it: {}", changed.error()));
  }
  auto input = NewXInput(std::move(*x));
  for (std::string_view code : kSequence) (void)input->Key({std::string(code), true});
  for (size_t i = std::size(kSequence); i-- > 0;) {
    (void)input->Key({std::string(kSequence[i]), false});
  }
  input->Release();
  return *changed;
}

}  // namespace tarn::remote
