// tarnex-backup: back up folders into a folder store or another node's store, list the
// snapshots, restore them, prune by the retention rules, or serve a folder of other devices'
// backups over the store protocol.
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "internal/platform/heap.h"
#include "tools/backup/commands.h"

namespace {

// Printed by fputs or passed to %s, never used as a format itself, so a percent sign added here
// would print as written. An option shown without a value must also stand in kFlags, or the parser
// takes the next argument as its value.
constexpr const char* kUsage = R"(usage:
  tarnex-backup key FILE
  tarnex-backup backup  --store DIR|URL --key FILE [--device NAME] [--id N] [--workers N]
                        [--exclude PATTERN]... [--progress] FOLDER...
  tarnex-backup list    --store DIR|URL --key FILE [--id N]
  tarnex-backup restore --store DIR|URL --key FILE [--id N] [--snapshot NAME] [--dest DIR]
                        [--workers N] [--progress] [PATH...]
  tarnex-backup files   --store DIR|URL --key FILE [--id N] [--snapshot NAME] [PATH...]
  tarnex-backup ack     --store DIR|URL --key FILE [--id N] [--snapshot NAME]
  tarnex-backup prune   --store DIR|URL --key FILE [--id N]
  tarnex-backup check   --store DIR|URL --key FILE [--id N] [--read-data]
  tarnex-backup serve   --root DIR --listen ADDR:PORT --allow ADDR=ID[:NAME]... [--lock-days N]

A DIR store is a base folder holding one folder per device; a URL store is another node's
store service, such as http://100.64.0.7:41822. The device id defaults to one drawn from
this machine's id, so that two PCs never share a device's backups; the device name defaults
to the host's name, and the workers of a backup or restore to one per processor available
(at least two). A key file is never overwritten. `files` lists a snapshot's entries (the
newest without --snapshot); `ack` owns up to the ransomware alert of a snapshot (kept in the
key file's name with ".acked"), so that later backups no longer carry it; `check` opens every
snapshot and finds every chunk they name, and with --read-data opens every chunk too.
)";

// Options that stand alone; every other option takes the next argument as its value.
const std::set<std::string_view> kFlags = {"--progress", "--read-data"};

}  // namespace

// Sorts the arguments into Args and hands them to one command, whose return value becomes the exit
// status. Status 2 marks a command line that main itself turned down.
int main(int argc, char** argv) {
  using tarn::tools::Args;
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // Before any thread starts: a backup's or restore's workers allocate side by side.
  tarn::platform::BoundHeapPools();
  // Follows BoundHeapPools because it starts a task of its own, and precedes the commands so that
  // their workers start with the signals already blocked.
  tarn::tools::CatchStopSignals();
  Args args;
  args.command = argv[1];
  // Options and plain arguments may be mixed. For example, "backup --store s --progress a b" gives
  // --store the value "s", --progress an empty value, and rest the entries a and b.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      args.rest.emplace_back(arg);
    } else if (kFlags.contains(arg)) {
      // The empty value only records that the flag was given: Has looks for the name, not the
      // value.
      args.options[std::string(arg)].push_back("");
    } else if (i + 1 < argc) {
      // Stepping i keeps the value from being read again as an argument. It is taken as it stands,
      // even when it starts with "--". Repeats are appended in order, so each --exclude is kept
      // while Get can return the last.
      args.options[std::string(arg)].push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "tarnex-backup: %s needs a value\n", argv[i]);
      return 2;
    }
  }
  const std::string& c = args.command;
  if (c == "key") return tarn::tools::KeyCommand(args);
  if (c == "backup") return tarn::tools::BackupCommand(args);
  if (c == "list") return tarn::tools::ListCommand(args);
  if (c == "restore") return tarn::tools::RestoreCommand(args);
  if (c == "prune") return tarn::tools::PruneCommand(args);
  if (c == "files") return tarn::tools::FilesCommand(args);
  if (c == "ack") return tarn::tools::AckCommand(args);
  if (c == "check") return tarn::tools::CheckCommand(args);
  if (c == "serve") return tarn::tools::ServeCommand(args);
  std::fprintf(stderr, "tarnex-backup: unknown command %s\n%s", c.c_str(), kUsage);
  return 2;
}
