// The system's service manager as the service program meets it: registering and removing its
// service, starting, stopping and querying it, and telling the manager how the service runs
// when the manager started this process.
//
// Here the manager is systemd: the service is the unit "<name>.service" in the system's unit
// folder, started at boot (enabled for multi-user.target), of type notify, restarted the
// given delay after a failure; the unit's commands run through systemctl.
//
// Thread-safety: plain functions and an immutable ServiceControl; safe from any thread. The
// manager itself serialises changes to its units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::platform {

inline constexpr base::ErrorKind ErrServiceExists{"the service is installed already"};
inline constexpr base::ErrorKind ErrServiceNotInstalled{"the service is not installed"};
inline constexpr base::ErrorKind ErrServiceNotRunning{"the service is not running"};
inline constexpr base::ErrorKind ErrServiceRunning{"the service is running already"};

// How the service is registered.
struct ServiceSettings {
  std::string name;          // the manager's name for it, such as "NexlorTarn"
  std::string display_name;  // the name errors and lists show
  std::string description;
  std::string executable;  // empty: this program
  std::vector<std::string> arguments;
  base::Duration restart_delay{0};  // after a failure, the manager starts it again this late
};

enum class ServiceState { kUnknown, kRunning, kStopped };

// Whether the service manager started this process as one of its services (not a user at a
// terminal). systemd gives each service it starts an INVOCATION_ID; since terminals opened by
// a desktop's own services inherit that, the process must also be a child of the manager.
bool RunningAsService();

// The path of this program's own executable.
base::Result<std::string> ProgramPath();

// Tells the service manager how the service is doing ("READY=1" once it runs, "STOPPING=1"
// when it stops). Does nothing when the manager asked for no such news.
void NotifyServiceManager(std::string_view state);

class ServiceControl {
 public:
  explicit ServiceControl(ServiceSettings settings) : settings_(std::move(settings)) {}
  const ServiceSettings& Settings() const { return settings_; }

  // Registers the service; ErrServiceExists when one of its name is registered.
  base::Result<void> Install() const;
  // Removes the registration; ErrServiceNotInstalled without one. A running service goes on
  // until it is stopped.
  base::Result<void> Uninstall() const;
  // Starts the service and returns once it runs; ErrServiceRunning when it runs already.
  base::Result<void> Start() const;
  // Asks the service to stop and returns only once the manager reports it stopped (polled
  // every 50 ms); fails at once with ErrServiceNotRunning when it does not run.
  base::Result<void> Stop() const;
  // Stop, then Start.
  base::Result<void> Restart() const;
  // running (also while starting), stopped (also while stopping) or unknown;
  // ErrServiceNotInstalled without a registration.
  base::Result<ServiceState> Status() const;

  // One of install, uninstall, start, stop and restart by its word; another word is refused.
  // Every error names the action, the display name and the cause.
  base::Result<void> Control(std::string_view action) const;

 private:
  std::string UnitName() const { return settings_.name + ".service"; }
  std::string UnitPath() const;

  ServiceSettings settings_;
};

// The unit file that Install writes for the settings, with the program's path resolved.
// Fails for an argument that a unit line cannot carry (a line break or another control
// character).
base::Result<std::string> ServiceUnitText(const ServiceSettings& settings,
                                          const std::string& executable);

}  // namespace tarn::platform
