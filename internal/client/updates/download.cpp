#include "internal/client/updates/download.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"
#include "internal/base/wait.h"
#include "internal/client/owner_files.h"
#include "internal/client/stack_dump.h"
#include "internal/client/updates/feed.h"
#include "internal/client/updates/installer.h"
#include "internal/client/user_text.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace fs = std::filesystem;
namespace {

constexpr size_t kHashBuffer = 256 << 10;

// A file name as one path segment of an address.
std::string EscapeSegment(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string DownloadAddress(const control::UpdateFile& file, std::string_view name,
                            std::string_view default_server_url) {
  if (!file.url.empty()) return file.url;
  while (default_server_url.ends_with('/')) default_server_url.remove_suffix(1);
  return fmt::format("{}/download/{}", default_server_url, EscapeSegment(name));
}

// Only one partial download is kept: one of another installer or another checksum goes, and
// so does a temporary file of an earlier rename.
void RemoveOtherParts(const fs::path& folder, const fs::path& part, const fs::path& installer) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".part" && p != part) fs::remove(p, ec);
  }
  fs::remove(installer.string() + ".tmp", ec);
}

int64_t FileSize(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The result of one transfer, handed over even when nobody waits for it any more.
struct TransferBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<void>> result;

  void Put(base::Result<void> r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
  // The result, once it came or the context ended.
  std::optional<base::Result<void>> Wait(const base::Context& ctx) {
    std::unique_lock lock(mu);
    base::WaitUntil(lock, cv, ctx, [&] { return result.has_value(); });
    return result;
  }
};

// The body went past the size the feed gives; what came after that was not taken.
constexpr base::ErrorKind ErrPastDeclaredSize{"the download is larger than announced"};
// How often the free space is looked at while the file grows.
constexpr int64_t kSpaceCheckEvery = int64_t{1} << 20;

base::Error TooLittleRoom(int64_t free) {
  return base::KindErrorf(ErrDownloadRefused,
                          "the disk is almost full ({} free); the update was not downloaded",
                          Megabytes(free));
}

// Whether the folder's disk keeps its reserve with `more` bytes written to it.
base::Result<void> CheckRoom(const DownloadEnv& env, const std::string& folder, int64_t more) {
  auto free = env.free_space ? env.free_space(folder) : FreeSpace(folder);
  if (!free) return {};  // unknown: the writes themselves tell
  if (*free - more < kDiskReserve) {
    if (more == 0) return base::Fail(TooLittleRoom(*free));
    return base::Fail(base::KindErrorf(
        ErrDownloadRefused, "not enough free disk space for the update: {} free, {} needed",
        Megabytes(*free), Megabytes(more + kDiskReserve)));
  }
  return {};
}

// Writes a reply's body to the partial file, appending when the server carries on from the
// resume point and starting over when it sends the whole file. The file never grows past the
// size the feed gives (when it gives one): the transfer ends there and the checks decide. Nor
// does it grow past the largest installer there may be, or into the disk's reserve: that
// refuses the download.
class PartialFileSink : public control::HttpBodySink {
 public:
  PartialFileSink(const DownloadEnv& env, std::string part, int64_t resume, int64_t expected,
                  std::shared_ptr<std::atomic<int64_t>> got)
      : env_(env),
        part_(std::move(part)),
        folder_(fs::path(part_).parent_path().string()),
        resume_(resume),
        expected_(expected),
        got_(std::move(got)) {}

  base::Result<void> Head(const control::HttpReply& head) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (resume_ > 0 && head.code == 206 && RangeStart(head.Header("Content-Range")) == resume_) {
      flags |= O_APPEND;
      total_ = resume_;
    } else if (head.code == 200) {
      got_->store(0);
      flags |= O_TRUNC;
    } else if (head.code == 206 || head.code == 416) {
      std::error_code ec;
      fs::remove(part_, ec);
      return base::Fail(
          base::Errorf("download: the server could not carry on from {}", Megabytes(resume_)));
    } else {
      return base::Fail(base::Errorf("download: the server answered {}", head.code));
    }
    fd_.Reset(open(part_.c_str(), flags, 0700));
    if (!fd_.Valid()) return base::Fail(base::ErrnoError(fmt::format("open {}", part_)));
    return CheckRoom(env_, folder_, 0);
  }

  base::Result<void> Body(std::string_view piece) override {
    const bool past = expected_ > 0 && static_cast<int64_t>(piece.size()) > expected_ - total_;
    if (past) piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(expected_ - total_, 0)));
    if (total_ + static_cast<int64_t>(piece.size()) > env_.max_size) {
      fd_.Reset();
      return base::Fail(base::KindErrorf(
          ErrDownloadRefused,
          "the download is larger than the {} an installer may be; not installed",
          Megabytes(env_.max_size)));
    }
    while (!piece.empty()) {
      const ssize_t n = write(fd_.Get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int code = errno;
        fd_.Reset();
        const base::Error failed = base::ErrnoError(fmt::format("write {}", part_), code);
        if (code == ENOSPC) return base::Fail(base::Error(ErrDownloadRefused, failed.Text()));
        return base::Fail(failed);
      }
      piece.remove_prefix(static_cast<size_t>(n));
      total_ += n;
      got_->store(total_);
    }
    if (total_ - checked_at_ >= kSpaceCheckEvery) {
      checked_at_ = total_;
      if (auto room = CheckRoom(env_, folder_, 0); !room) {
        fd_.Reset();
        return room;
      }
    }
    if (past) return base::Fail(base::Error(ErrPastDeclaredSize));
    return {};
  }

  // The end of the body: the file is closed and the close's result counts.
  base::Result<void> Close() {
    if (fd_.Valid() && fd_.Close() != 0) {
      return base::Fail(base::ErrnoError(fmt::format("close {}", part_)));
    }
    return {};
  }

 private:
  const DownloadEnv& env_;
  const std::string part_;
  const std::string folder_;
  const int64_t resume_;
  const int64_t expected_;  // 0: not given
  const std::shared_ptr<std::atomic<int64_t>> got_;
  base::UniqueFd fd_;
  int64_t total_ = 0;
  int64_t checked_at_ = 0;  // the total when the free space was last looked at
};

// One transfer into the partial file, from the resume point on, up to the expected size.
base::Result<void> FetchInstaller(const base::Context& ctx, const DownloadEnv& env,
                                  const std::string& url, const std::string& part, int64_t resume,
                                  int64_t expected) {
  const control::HttpClient& http = *env.http;
  const base::LogFn& log = env.log;
  PartialFileSink sink(env, part, resume, expected, env.got);
  control::HttpCall call{
      .method = "GET", .url = url, .headers = {{"User-Agent", UpdateAgent()}}, .sink = &sink};
  if (resume > 0) call.headers.emplace_back("Range", fmt::format("bytes={}-", resume));
  auto reply = http.Send(ctx, call);
  if (!reply && base::Is(reply.error(), ErrPastDeclaredSize)) {
    base::Logf(log, "update: the server sends more than the {} bytes announced; the rest is not read",
               expected);
    return sink.Close();
  }
  if (!reply) {
    (void)sink.Close();
    if (const auto why = control::UnansweredOf(reply.error());
        why == control::Unanswered::kRedirectLoop) {
      return base::Fail(base::KindErrorf(
          ErrDownloadRefused,
          "the download address does not lead to the installer ({}); not installed",
          control::Describe(*why)));
    }
    if (base::Is(reply.error(), control::ErrNetwork)) {
      return base::Fail(base::Errorf("download: {}", reply.error()));
    }
    return base::Fail(reply.error());  // the file's own error, or the server's answer
  }
  return sink.Close();
}

// One attempt: a transfer in a task of its own, watched for progress.
base::Result<void> DownloadAttempt(const base::Context& ctx, const DownloadEnv& env,
                                   const std::string& url, const std::string& part,
                                   int64_t expected, bool& stall_reported) {
  int64_t resume = FileSize(part);
  if (expected > 0 && expected < resume) {
    std::error_code ec;
    fs::remove(part, ec);
    resume = 0;
  }
  env.got->store(resume);
  if (expected > 0 && expected == resume) return {};
  if (resume > 0) base::Logf(env.log, "update: carrying on from {}", Megabytes(resume));

  auto box = std::make_shared<TransferBox>();
  auto [transfer_ctx, cancel_transfer] = base::WithCancel(ctx);
  auto [watch_ctx, stop_watching] = base::WithCancel(ctx);
  base::CancelOnExit release_transfer(cancel_transfer);
  base::CancelOnExit release_watch(stop_watching);
  // The transfer may outlive this attempt (a stuck one is left to itself): it has its own
  // copy of what it uses.
  const base::Task transfer = base::StartTask(
      "update-transfer", [box, transfer_ctx, stop_watching, env, url, part, resume, expected] {
        box->Put(FetchInstaller(transfer_ctx, env, url, part, resume, expected));
        stop_watching();
      });

  // The stall clock starts again whenever the transfer has made enough progress since the
  // last start: no data at all, or a trickle below the minimum, for the limit is a stall.
  int64_t mark = resume;
  base::MonoTime since = env.clock.Mono();
  while (env.clock.Sleep(watch_ctx, kStallTick)) {
    const int64_t now_got = env.got->load();
    const int64_t gained = now_got - mark;
    if (gained >= kStallMinBytes) {
      mark = now_got;
      since = env.clock.Mono();
      continue;
    }
    if (env.clock.Mono() - since < kStallLimit) continue;
    const std::string limit =
        base::FormatDuration(std::chrono::round<std::chrono::seconds>(kStallLimit));
    const std::string stall =
        gained <= 0 ? fmt::format("no data for {} after {}", limit, Megabytes(now_got))
                    : fmt::format("only {} bytes in {} after {}", gained, limit,
                                  Megabytes(now_got));
    if (!stall_reported) {
      stall_reported = true;
      SaveStacks(env.state_dir, env.clock.Now(), "The update download stopped: " + stall + ".",
                 env.log);
    }
    cancel_transfer();
    auto [wait_ctx, end_wait] =
        base::WithTimeout(base::Context::Background(), kCancelWait, env.clock);
    base::CancelOnExit release_wait(end_wait);
    if (box->Wait(wait_ctx)) {
      transfer.Wait();
      return base::Fail(base::Error(stall));
    }
    SaveStacks(
        env.state_dir, env.clock.Now(),
        "The update download stopped (" + stall + ") and did not return when it was cancelled.",
        env.log);
    return base::Fail(base::Error(ErrDownloadStuck));  // the transfer is left to itself
  }
  // The transfer reported, or the download's context ended and ends the transfer with it.
  auto [wait_ctx, end_wait] =
      base::WithTimeout(base::Context::Background(), kCancelWait, env.clock);
  base::CancelOnExit release_wait(end_wait);
  auto result = box->Wait(wait_ctx);
  if (!result) return base::Fail(base::Error(ErrDownloadStuck));
  transfer.Wait();
  return *result;
}

// Whether the installer the feed names may be downloaded here: not larger than an installer
// may be, and with room for what is still to come on the folder's disk.
base::Result<void> CheckSize(const DownloadEnv& env, const std::string& folder,
                             const std::string& part, int64_t size) {
  if (size > env.max_size) {
    return base::Fail(base::KindErrorf(
        ErrDownloadRefused,
        "the update names an installer of {}, larger than the {} an installer may be; not "
        "installed",
        Megabytes(size), Megabytes(env.max_size)));
  }
  return CheckRoom(env, folder, size > 0 ? std::max<int64_t>(size - FileSize(part), 0) : 0);
}

base::Result<void> Verify(const std::string& part, const control::UpdateFile& file) {
  auto hash = HashFile(part);
  if (!hash) return base::Fail(hash.error());
  std::error_code ec;
  if (file.size > 0 && hash->size != file.size) {
    fs::remove(part, ec);
    return base::Fail(base::Error("the download was incomplete; not installed"));
  }
  if (file.sha256.empty() || !base::EqualFoldASCII(hash->sha256, file.sha256)) {
    fs::remove(part, ec);
    return base::Fail(base::Error(
        "the downloaded installer does not match the published checksum; not installed"));
  }
  return {};
}

}  // namespace

std::string InstallerFileName(std::string_view feed_name) {
  const size_t slash = feed_name.find_last_of("/\\");
  const std::string_view last =
      slash == std::string_view::npos ? feed_name : feed_name.substr(slash + 1);
  constexpr std::string_view kExe = ".exe";
  const bool exe = last.size() >= kExe.size() && base::EqualFoldASCII(last.substr(last.size() - 4), kExe);
  if (last.empty() || last == "." || !exe) return std::string(kDefaultInstallerName);
  return std::string(last);
}

std::string PartTag(std::string_view sha256) {
  std::string tag;
  for (const char c : sha256) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')) tag += lower;
    if (tag.size() == 16) break;
  }
  return tag.empty() ? "download" : tag;
}

int64_t RangeStart(std::string_view content_range) {
  std::string_view v = base::TrimSpace(content_range);
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return -1;
  v.remove_prefix(kUnit.size());
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return -1;
  const std::string_view start = base::TrimSpace(v.substr(0, dash));
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), n);
  if (start.empty() || ec != std::errc() || end != start.data() + start.size()) return -1;
  return n;
}

std::string Megabytes(int64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string DownloadWhy(const base::Error& err) {
  const std::string full = UserText(err);
  std::string_view text = full;
  constexpr std::string_view kPrefix = "download: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

base::Result<int64_t> FreeSpace(const std::string& folder) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec) return base::Fail(base::Errorf("free space of {}: {}", folder, ec.message()));
  return static_cast<int64_t>(space.available);
}

base::Result<FileHash> HashFile(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(fmt::format("open {}", path)));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(kHashBuffer);
  FileHash out;
  for (;;) {
    const ssize_t n = read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(fmt::format("read {}", path)));
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    out.size += n;
  }
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  out.sha256 = base::HexEncode(digest);
  return out;
}

void SaveStacks(const std::string& state_dir, base::Time now, std::string_view headline,
                const base::LogFn& log) {
  if (state_dir.empty()) return;
  const std::string path = (fs::path(state_dir) / kStallFile).string();
  const std::string text = fmt::format(
      "NEXLOR Tarn {} on {}, {}\n{}\n\n{}", ProgramVersion(), UpdateOS(),
      base::FormatTime(std::chrono::floor<std::chrono::seconds>(now)), headline, Stacks());
  if (auto saved = base::WriteFileAtomic(path, text, 0600); !saved) {
    base::Logf(log, "update: the stacks could not be saved: {}", saved.error());
    return;
  }
  base::Logf(log, "update: the stacks were saved to {}", path);
}

base::Result<std::string> DownloadUpdate(const base::Context& ctx, const DownloadEnv& env,
                                         const control::UpdateFile& file) {
  const fs::path folder = fs::path(env.state_dir) / "update";
  // The installer that runs as the administrator is written here: the folder and the way to
  // it must be the service's own, as the state folder's are.
  if (auto made = MakeOwnerDirs(folder.string()); !made) {
    return base::Fail(base::Errorf("download: {}", made.error()));
  }
  std::error_code ec;

  const std::string name = InstallerFileName(file.file);
  const fs::path installer = folder / name;
  const std::string url = DownloadAddress(file, name, env.default_server_url);
  const std::string part = installer.string() + "." + PartTag(file.sha256) + ".part";
  RemoveOtherParts(folder, part, installer);

  if (auto fits = CheckSize(env, folder.string(), part, file.size); !fits) {
    fs::remove(part, ec);
    return base::Fail(fits.error());
  }

  auto [dctx, end_download] = base::WithTimeout(ctx, kDownloadLimit, env.clock);
  base::CancelOnExit release(end_download);
  std::optional<base::Error> err;
  bool stall_reported = false;
  for (int n = 1; n <= kDownloadAttempts; ++n) {
    if (n > 1) {
      base::Logf(env.log, "update: {}; trying again ({} of {})", *err, n, kDownloadAttempts);
      env.note(fmt::format("The download stopped ({}). Trying again, {} of {}.", DownloadWhy(*err),
                           n, kDownloadAttempts));
      (void)env.clock.Sleep(dctx, (n - 1) * kAttemptPause);
    }
    if (dctx.Done()) {
      err = base::Is(*dctx.Err(), base::ErrDeadlineExceeded)
                ? base::Errorf("download: it took longer than {}",
                               base::FormatDuration(kDownloadLimit))
                : *dctx.Err();
      break;
    }
    auto attempt = DownloadAttempt(dctx, env, url, part, file.size, stall_reported);
    if (attempt) {
      err.reset();
      break;
    }
    err = attempt.error();
    if (base::Is(*err, ErrDownloadRefused)) {
      fs::remove(part, ec);
      return base::Fail(*err);
    }
    if (base::Is(*err, ErrDownloadStuck)) break;
  }
  if (err) {
    return base::Fail(
        base::Errorf("the download did not finish ({}). Update now carries on where it stopped",
                     DownloadWhy(*err)));
  }
  if (auto ok = Verify(part, file); !ok) return base::Fail(ok.error());
  fs::remove(installer, ec);
  fs::rename(part, installer, ec);
  if (ec) return base::Fail(base::Errorf("download: rename {}: {}", part, ec.message()));
  return installer.string();
}

}  // namespace tarn::client
