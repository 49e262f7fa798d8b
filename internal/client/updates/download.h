// Downloading an update's installer into the "update" folder of the state folder: resuming a
// partial download with an HTTP range, retrying with pauses, watching for a stalled transfer
// (no data, or less than a minimum rate, for 45 s; it leaves "update-stall.txt" with a dump of
// every task's stack), and checking the size and SHA-256 against the feed before the file
// takes the installer's name. Nothing downloaded is given to the caller unchecked. The file
// never grows past the size the feed gives, nor past the largest an installer may be, nor
// into the last free space of its disk: such a download stops at once and its file goes.
//
// Thread-safety: one download at a time per folder (the caller keeps a second one out); the
// progress counter may be read from any thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/control/http_client.h"
#include "internal/control/update_manifest.h"

namespace tarn::client {

inline constexpr base::Duration kDownloadLimit = std::chrono::hours(2);
inline constexpr int kDownloadAttempts = 6;
inline constexpr base::Duration kAttemptPause = std::chrono::seconds(5);  // times the attempt
inline constexpr base::Duration kStallLimit = std::chrono::seconds(45);
inline constexpr base::Duration kStallTick = kStallLimit / 5;
inline constexpr base::Duration kCancelWait = std::chrono::seconds(15);
// Less than this in the stall limit is a stall too: a trickle would hold the update for hours.
inline constexpr int64_t kStallMinBytes = 45 * 1024;  // 1 KB/s
// The largest installer a feed may name; a feed without a size gets this limit.
inline constexpr int64_t kMaxInstallerSize = int64_t{512} << 20;
// What a download leaves free on the disk of the state folder, for the state file and the rest.
inline constexpr int64_t kDiskReserve = int64_t{64} << 20;
inline constexpr std::string_view kDefaultInstallerName = "NexlorTarn-Setup.exe";
inline constexpr std::string_view kStallFile = "update-stall.txt";

// A cancelled transfer did not end: nothing more is tried.
inline constexpr base::ErrorKind ErrDownloadStuck{
    "it stopped and did not recover; details are in update-stall.txt"};
// The download cannot succeed as it stands (too large, no room for it, an address that only
// redirects): it ends at once, nothing more is tried, and its partial file goes.
inline constexpr base::ErrorKind ErrDownloadRefused{"the download was refused"};

struct DownloadEnv {
  base::Clock& clock;
  base::LogFn log;
  std::shared_ptr<const control::HttpClient> http;
  std::string state_dir;
  std::string default_server_url;  // where a package without an address is fetched from
  // Bytes of the installer on disk, live; shared with a transfer that may outlive the call.
  std::shared_ptr<std::atomic<int64_t>> got;
  // Shows a line to the user (a retry).
  std::function<void(std::string)> note;
  // The free bytes on the disk of a folder; none: the system's answer.
  std::function<base::Result<int64_t>(const std::string& folder)> free_space;
  // The largest installer there may be (tests make it small).
  int64_t max_size = kMaxInstallerSize;
};

// The free bytes that a program without special rights may use on the disk of the folder.
base::Result<int64_t> FreeSpace(const std::string& folder);

// Downloads and checks the package; gives the installer's path. A failed download keeps its
// partial file for the next one; a file that fails the checks is deleted.
base::Result<std::string> DownloadUpdate(const base::Context& ctx, const DownloadEnv& env,
                                         const control::UpdateFile& file);

// Writes "update-stall.txt" in the state folder (nothing without one): a line with the program
// version, the system and the time, the headline, an empty line and the dump of every task's
// stack. Logs where it went or why it did not.
void SaveStacks(const std::string& state_dir, base::Time now, std::string_view headline,
                const base::LogFn& log);

// ---- The rules the download is made of, for tests.

// The last element of the feed's file name when it ends in ".exe" (any case), else
// kDefaultInstallerName.
std::string InstallerFileName(std::string_view feed_name);
// The partial file's tag: the sha256 in lower case with all but 0-9 and a-f removed, cut to
// 16 characters, or "download" when nothing is left.
std::string PartTag(std::string_view sha256);
// The start of a Content-Range "bytes START-END/SIZE"; -1 when it does not read.
int64_t RangeStart(std::string_view content_range);
// Bytes as megabytes with one decimal: "3.0 MB".
std::string Megabytes(int64_t bytes);
// An error's text as a retry note shows it, without a leading "download: ".
std::string DownloadWhy(const base::Error& err);

struct FileHash {
  std::string sha256;  // lower-case hexadecimal
  int64_t size = 0;
};
base::Result<FileHash> HashFile(const std::string& path);

}  // namespace tarn::client
