// The addresses of the forwarders' fronts: each front is an interface of its own on an
// address from the reserved 240.0.0.0/4 (after the route interface's), which never leaves
// the stack and so clashes with nothing outside it. Package-internal; safe from any thread.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/netstack/interface.h"

namespace tarn::netstack::detail {

// An interface on the next free front address; ErrAddressInUse when none is free.
base::Result<std::shared_ptr<Interface>> CreateFrontInterface(int mtu, Interface::OutputFn out);

}  // namespace tarn::netstack::detail
