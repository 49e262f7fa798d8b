// Who is at the other end of a TCP connection on this machine: the account that owns the
// socket there, as the kernel records it. The local API learns so which account calls it, the
// service that the tray's screen agent is the registering user's, and the tray, the window and
// the command line that the local API is the service's. Only a socket that a program holds open, or one still waiting to be
// accepted, counts: one that has been closed is not asked for an owner.
//
// Here through the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) for the exact
// address pair, in the calling task's network namespace.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/ip_addr.h"
#include "internal/platform/account.h"

namespace tarn::platform {

// No open socket of this machine has that address pair.
inline constexpr base::ErrorKind ErrNoSocket{"no such connection on this machine"};

// The account that owns the far end of a connection whose own ends are `local` and `remote`:
// the socket whose local end is `remote` and whose remote end is `local`.
base::Result<AccountID> PeerAccount(const net::AddrPort& local, const net::AddrPort& remote);

// Nothing accepted a connection at the address.
inline constexpr base::ErrorKind ErrNoListener{"nothing accepts connections there"};

// The account whose program accepts TCP connections at `host_port` (as "127.0.0.1:41821"):
// one connection, made within `limit`, and asked for the owner of its far end while open.
base::Result<AccountID> ListenerAccount(std::string_view host_port, std::chrono::milliseconds limit);

}  // namespace tarn::platform
