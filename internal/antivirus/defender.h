// The engine of Windows PCs: drives Microsoft Defender through Windows PowerShell. Every call
// runs one hidden PowerShell script, passed as an encoded command, that answers with one JSON
// object; an ended context ends that process with its whole group. Immutable after
// construction; calls may run at the same time, each in its own process.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antivirus/engine.h"

namespace tarn::antivirus {

class Defender : public Engine {
 public:
  // ps: the full path of Windows PowerShell.
  explicit Defender(std::string ps) : ps_(std::move(ps)) {}

  base::Result<void> EnableRealTime(const base::Context& ctx) override;
  base::Result<void> RemoveThreats(const base::Context& ctx) override;
  base::Result<void> Scan(const base::Context& ctx, std::string_view kind,
                          std::string_view path) override;
  base::Result<antivirus::Status> Status(const base::Context& ctx) override;
  base::Result<void> Update(const base::Context& ctx) override;

  const std::string& ps() const { return ps_; }

 private:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Runs a script body and returns what PowerShell wrote.
  base::Result<std::string> run(const base::Context& ctx, std::string_view body,
                                Env env = {}) const;
  // Runs an action script; only its error counts.
  base::Result<void> doAction(const base::Context& ctx, std::string_view body, Env env = {}) const;

  std::string ps_;
};

// Where Windows PowerShell lives: under the folder named by SystemRoot, else under this
// platform's system folder.
std::string PowerShellPath();

}  // namespace tarn::antivirus
