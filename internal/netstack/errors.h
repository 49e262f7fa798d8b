// The errors of the user-space stack, worded as the system's own sockets word them so that
// callers and users see familiar texts.
#pragma once

#include "internal/base/error.h"

namespace tarn::netstack {

// The stream, listener or endpoint was closed on this side, or its interface went away.
inline constexpr base::ErrorKind ErrClosed{"use of closed network connection"};
inline constexpr base::ErrorKind ErrConnectionRefused{"connection refused"};
inline constexpr base::ErrorKind ErrConnectionReset{"connection reset by peer"};
inline constexpr base::ErrorKind ErrConnectionAborted{"connection aborted"};
inline constexpr base::ErrorKind ErrTimedOut{"connection timed out"};
inline constexpr base::ErrorKind ErrAddressInUse{"address already in use"};
inline constexpr base::ErrorKind ErrAddressNotAvailable{"cannot assign requested address"};
inline constexpr base::ErrorKind ErrNetworkUnreachable{"network is unreachable"};
inline constexpr base::ErrorKind ErrMessageTooLong{"message too long"};
// A bad address, MTU or option when an interface is made.
inline constexpr base::ErrorKind ErrInvalidArgument{"invalid argument"};
// The stack is out of memory for a new connection or packet.
inline constexpr base::ErrorKind ErrNoBuffers{"no buffer space available"};

}  // namespace tarn::netstack
