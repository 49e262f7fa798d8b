// The XTest injector on a given connection, for the service's own key presses (Ctrl+Alt+Del)
// on a display other than its own.
//
// Thread-safety: as Input.
#pragma once

#include <memory>
#include <string>

#include "internal/remote/desktop.h"
#include "internal/remote/x_connection_linux.h"

namespace tarn::remote {

// Opens the display and checks that it takes XTest input.
base::Result<std::unique_ptr<XConnection>> OpenXTest(const std::string& display = "",
                                                     const std::string& authority = "");

// An injector on the connection; with none, on the display that DISPLAY names, opened at the
// first use (and again after that display went away).
std::shared_ptr<Input> NewXInput(std::unique_ptr<XConnection> x);

}  // namespace tarn::remote
