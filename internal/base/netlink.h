// One question to the kernel over a netlink socket (routes, socket diagnostics): the request
// goes out, and each message of the answer is handed on until one is the one asked for. Only
// the programs' Linux files use it.
//
// Thread-safety: a plain function; each call has a socket of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "internal/base/error.h"

struct nlmsghdr;

namespace tarn::base {

// Sends `request` (a whole netlink message; its sequence number is set here) on a new socket
// of the netlink `protocol` and gives each message of the answer to `take` until it returns
// true. The kernel's refusal (NLMSG_ERROR) is an errno error of its code; an answer that does
// not come within 5 s is an error too.
Result<void> NetlinkAsk(int protocol, std::span<uint8_t> request,
                        const std::function<bool(const nlmsghdr& message)>& take);

}  // namespace tarn::base
