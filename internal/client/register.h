// Registering this PC with the control server: with an account (e-mail and password), again
// with a node token it already holds, or anonymously (no account, but a node and a Tarn ID).
// Each saves the new State to the configured state folder before returning it.
//
// These take no lock: the daemon calls them under its lifecycle lock, the command line only
// while the service does not run. The password and the tokens are never logged.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/config.h"
#include "internal/client/state.h"

namespace tarn::client {

// Failures of registration itself; the control server's come as its client reports them.
inline constexpr base::ErrorKind ErrNoCredentials{
    "logging in needs the control server's URL and your account's e-mail and password"};
inline constexpr base::ErrorKind ErrNoServer{"no control server to register with"};
inline constexpr base::ErrorKind ErrRegisterFailed{"could not register this PC"};
// The control server registered this PC, but the State could not be saved: the error carries
// the registered State (UnsavedRegistration), so that the next attempt registers the same node
// again with its key pair and token instead of making another one.
inline constexpr base::ErrorKind ErrStateNotSaved{"cannot save the state"};

// The State of a registration that could not be saved; null for any other error.
const State* UnsavedRegistration(const base::Error& err);

// Registers with the account or the node token of cfg, starting from `given` or else from the
// saved State (its server URL, e-mail and device name unless cfg gives them), and saves the
// result. A saved State that cannot be read (ErrStateUnreadable) is left behind by an account
// login, which starts afresh, and refuses a token login.
base::Result<State> Login(const base::Context& ctx, const Config& cfg,
                          std::optional<State> given = std::nullopt);

// Registers without an account, starting from `given` or else from the saved State. A refused
// token registers a new anonymous node; a key conflict makes a new key pair; two failed
// attempts give ErrRegisterFailed. A saved State that cannot be read is never registered over:
// its error is returned.
base::Result<State> RegisterAnonymous(const base::Context& ctx, std::optional<State> given,
                                      const Config& cfg);

// The name a device gets when nobody chose one: the host name, or "device" without one.
std::string HostnameOr(const base::Result<std::string>& hostname);

}  // namespace tarn::client
