// The update feed under /download/: "latest.json" and the installers it names, served from the
// folder of --downloads with byte ranges, so that an interrupted download can carry on. The
// test interface scripts faults for a file's next downloads through the part's DownloadFaults.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "tools/control/download_files.h"
#include "tools/control/module.h"

namespace tarn::controlserver {
namespace {

// The file name of a path segment, percent escapes decoded; none for a name that would leave
// the folder or that does not decode.
std::optional<std::string> FileName(std::string_view segment) {
  std::string name;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      name += segment[i];
      continue;
    }
    const bool whole = i + 2 < segment.size();
    const int hi = whole ? base::HexValue(segment[i + 1]) : -1;
    const int lo = whole ? base::HexValue(segment[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (name.empty() || name.starts_with('.') ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

HttpResponse NotFound() { return ErrorReply(404, "no such file"); }

HttpResponse Serve(const std::filesystem::path& folder, DownloadFaults& faults,
                   const HttpRequest& req) {
  const auto name = FileName(req.params.at("file"));
  if (!name) return NotFound();
  base::UniqueFd fd(open((folder / *name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st = {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
  const auto size = static_cast<uint64_t>(st.st_size);

  std::optional<TestDownload> fault = faults.Take(*name);
  const RangeAsk ask =
      fault && fault->ignore_range ? RangeAsk{} : ParseRange(req.Header("Range"), size);
  HttpResponse resp{
      .content_type = name->ends_with(".json") ? "application/json" : "application/octet-stream",
      .headers = {{"Accept-Ranges", "bytes"}}};
  uint64_t first = 0;
  uint64_t length = size;
  switch (ask.kind) {
    case RangeAsk::kUnsatisfiable:
      resp.status = 416;
      resp.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return resp;
    case RangeAsk::kPart:
      resp.status = 206;
      first = ask.range.first;
      length = ask.range.last - ask.range.first + 1;
      resp.headers.emplace_back(
          "Content-Range", fmt::format("bytes {}-{}/{}", ask.range.first, ask.range.last, size));
      break;
    case RangeAsk::kWhole:
      break;
  }
  resp.source = std::make_shared<FileBody>(std::move(fd), first, length, std::move(fault));
  return resp;
}

base::Result<void> InstallDownload(ServerEnv& env) {
  env.download_faults = &env.Own<DownloadFaults>();
  const auto folder = env.options.Get("downloads");
  if (!folder) return {};
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) {
    return base::Fail(base::Errorf("--downloads: {} is not a folder", *folder));
  }
  base::Logf(env.log, "download: serving the update feed from {}", *folder);
  env.routes.Add("GET", "/download/{file}",
                 [folder = std::filesystem::path(*folder), &faults = *env.download_faults](
                     HttpRequest& req) { return Serve(folder, faults, req); });
  return {};
}

}  // namespace

Module DownloadModule() {
  return Module{
      .name = "download",
      .flags = {{"downloads", "FOLDER",
                 "serve the update feed (latest.json) and its installers under /download/"}},
      .install = InstallDownload,
  };
}

}  // namespace tarn::controlserver
