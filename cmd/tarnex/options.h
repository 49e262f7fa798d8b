// The options that several commands share: the common options (state folder, verbose
// logging, adapter name and MTU, local API address, user-space mode) with the fixed settings
// they bring, and the login options. Each fills the command's Config.
//
// Not thread-safe: used by the command's own task while it parses its arguments.
#pragma once

#include <string>

#include "cmd/tarnex/flags.h"
#include "internal/client/config.h"
#include "internal/client/localapi/client.h"

namespace tarn::cli {

using client::kDefaultLocalAPI;
// The public IP-echo service that tells this PC its internet address.
inline constexpr std::string_view kIPEchoURL = "https://ip.nexlor.com";

// The process-wide user-space switch, set by --userspace.
bool& Userspace();
// Whether --password-stdin was given: the password is the first line of standard input.
bool& PasswordFromStdin();

// Registers the common options on the set, and sets the installed server, the IP-echo service
// and automatic update source in the Config.
void CommonFlags(FlagSet& fs, client::Config& cfg);

// The common options that only a daemon of this process reads: a command that runs none takes
// them and leaves them out of its list of options (FlagSet::Hide).
inline constexpr std::string_view kDaemonOnlyOptions[] = {"verbose", "tun", "mtu", "userspace"};

// Refuses, as a bad option (exit 2), what the common options hold that no command could use:
// a local API address off this PC's loopback.
base::Result<void> CheckCommonFlags(const FlagSet& fs, const client::Config& cfg);

// Makes the state folder, or checks the one that is there, before a daemon of this process
// reads or writes anything in it: a folder that another account owns or may change is refused
// (client::MakeOwnerDirs), so that nothing planted there is read or written through.
base::Result<void> PrepareStateDir(const std::string& state_dir);

// Registers --server, --email, --password and --name.
void LoginFlags(FlagSet& fs, client::Config& cfg);

// The IP-echo service this PC asks for its internet address: TARNEX_IP_ECHO when it is set
// (set and empty: none, so that nothing is asked), else kIPEchoURL.
std::string IPEchoURL();

// The control server an installation names: TARNEX_SERVER when it is set and not empty, else
// the value ServerURL of the program's registry key, else nothing (the daemon then uses its
// own default).
std::string InstalledServerURL();

}  // namespace tarn::cli
