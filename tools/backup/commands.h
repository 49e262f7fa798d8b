// The commands of tarnex-backup over the backup package: each takes the parsed command line
// and returns the program's exit status, printing its report on standard output and its
// errors on standard error. Each runs on the calling thread and ends early, cleanly, on
// SIGINT or SIGTERM.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarn::tools {

struct Args {
  std::string command;
  std::map<std::string, std::vector<std::string>> options;  // "--store" -> its values
  std::vector<std::string> rest;                            // folders or paths

  // The option's last value, or `fallback` when it was not given.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  bool Has(const std::string& name) const { return options.contains(name); }
};

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread started after it,
// and starts the one task that waits for them: the first ends every command's work, which
// then stops cleanly and says so. Called first in main, before any thread exists.
void CatchStopSignals();

int KeyCommand(const Args& args);
int BackupCommand(const Args& args);
int ListCommand(const Args& args);
int RestoreCommand(const Args& args);
int PruneCommand(const Args& args);
int FilesCommand(const Args& args);
int AckCommand(const Args& args);
int CheckCommand(const Args& args);
int ServeCommand(const Args& args);

}  // namespace tarn::tools
