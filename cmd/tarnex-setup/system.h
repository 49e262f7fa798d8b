// The installer's ties to the system it runs on: the Machine of this PC, the shortcut's
// form, what the firewall can match, administrator rights, and leaving the service's own
// process group before the installation stops the service.
//
// Linux forms: administrator rights are root's and are asked for through pkexec; the
// shortcut is a desktop entry; the service's processes form its systemd unit.
//
// Thread-safety: plain functions; the Machine as machine.h says.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "cmd/tarnex-setup/machine.h"
#include "internal/base/error.h"

namespace tarn::setup {

// This PC.
std::unique_ptr<Machine> NewSystemMachine();

// Writes the Start-menu shortcut `link` that opens `target` in its own folder, shown with the
// picture `icon`.
base::Result<void> WriteShortcut(const std::string& target, const std::string& icon,
                                 const std::string& link);

// Whether a firewall rule can name the program it lets in.
bool FirewallNamesProgram();

// Whether this process has administrator rights.
bool IsElevated();

// Runs this program again with administrator rights and the same arguments, and waits for
// it. Fails when the rights were refused or could not be asked for.
base::Result<void> RunElevated(std::span<const std::string> args);

// Whether this process belongs to the service's own process group, which stopping the
// service would end together with the service (the updater starts the installer there).
bool InsideService();

// The run outside the service failed; it has logged why, and this error carries its text.
inline constexpr base::ErrorKind ErrOutsideRunFailed{"the installation outside the service failed"};

// Starts this program again with the same arguments outside the service, on its own, and
// waits for it: its failure comes back with its text (ErrOutsideRunFailed); once it is about
// to stop the service (ReleaseStarter), this returns with success and the run goes on alone.
base::Result<void> ContinueOutsideService(std::span<const std::string> args);

// Tells the run that started this one through ContinueOutsideService that the service is
// about to stop (which would end that run), and returns once it has ended by itself;
// nothing for a run started otherwise.
void ReleaseStarter();

// Hands this run's outcome to the run that started it through ContinueOutsideService and
// still waits for it; nothing for a run started otherwise.
void ReportToStarter(const base::Result<void>& outcome);

}  // namespace tarn::setup
