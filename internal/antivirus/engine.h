// The antivirus of the PC as one interface, and the functions that name, check and dispatch
// antivirus actions. An action is one of the kinds "quick", "full", "folder" (with a folder
// path), "update", "realtime" and "remove"; an engine may accept others through Doer.
//
// Engines keep no state the caller can observe; calls may run at the same time from several
// threads. Every call ends when its context ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/antivirus/status.h"
#include "internal/base/context.h"

namespace tarn::antivirus {

class Engine {
 public:
  virtual ~Engine() = default;
  // Switches real-time protection on.
  virtual base::Result<void> EnableRealTime(const base::Context& ctx) = 0;
  // Removes the threats the antivirus has found.
  virtual base::Result<void> RemoveThreats(const base::Context& ctx) = 0;
  // Runs a scan of kind "quick", "full" or "folder" (path = the folder) to its end.
  virtual base::Result<void> Scan(const base::Context& ctx, std::string_view kind,
                                  std::string_view path) = 0;
  // One reading of the protection and of the recent detections.
  virtual base::Result<antivirus::Status> Status(const base::Context& ctx) = 0;
  // Updates the virus definitions.
  virtual base::Result<void> Update(const base::Context& ctx) = 0;
};

// Optional capabilities, found by testing an engine with dynamic_cast.

// The action kinds the engine accepts, in place of the default list.
class Capable {
 public:
  virtual ~Capable() = default;
  virtual std::vector<std::string> Can() const = 0;
};

// Runs action kinds beyond the six standard ones.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<void> Do(const base::Context& ctx, std::string_view action) = 0;
};

// The engine's display name.
class Named {
 public:
  virtual ~Named() = default;
  virtual std::string Name() const = 0;
};

// The scanner's name in the texts of restore checks.
class ScannerNamed {
 public:
  virtual ~ScannerNamed() = default;
  virtual std::string ScannerName() const = 0;
};

// The engine of this PC; never null. The state folder is for engines that keep files.
std::shared_ptr<Engine> Default(const std::string& state_dir);

// The engine's display name, "Microsoft Defender" unless it names itself.
std::string NameOf(const Engine& engine);
// The scanner's name for restore checks, else NameOf.
std::string ScannerName(const Engine& engine);
// Whether the engine accepts the action kind; false without an engine.
bool Can(const Engine* engine, std::string_view kind);
// Runs one action of the given kind; path is the folder of a "folder" scan.
base::Result<void> Run(const base::Context& ctx, Engine& engine, std::string_view kind,
                       std::string_view path);

// The display name of an action kind ("Quick scan"), or the kind itself.
std::string ActionName(std::string_view kind);
// The time limit of an action kind.
base::Duration Timeout(std::string_view kind);

}  // namespace tarn::antivirus
