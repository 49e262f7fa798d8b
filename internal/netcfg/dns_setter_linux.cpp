#include "internal/netcfg/dns_setter.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tarn::netcfg {
namespace {

constexpr const char* kResolverSocket = "/run/systemd/resolve/io.systemd.Resolve";
constexpr const char* kSystemResolvConf = "/etc/resolv.conf";

// The resolver service keeps each link's servers itself.
class ResolvectlSetter : public DnsSetter {
 public:
  NetshResult Set(ToolRunner& tools, const std::string& iface,
                  const std::vector<std::string>& servers) override {
    std::vector<std::string> args = {"dns", iface};
    args.insert(args.end(), servers.begin(), servers.end());
    if (servers.empty()) args.emplace_back();  // an empty server clears the link's list
    const base::ProcessResult r = tools.Resolvectl(std::move(args));
    return r.Ok() ? NetshResult{} : tools.Failure(r);
  }

  std::expected<std::vector<std::string>, NetshResult> List(ToolRunner& tools,
                                                            const std::string& iface) override {
    const base::ProcessResult r = tools.Resolvectl({"dns", iface});
    if (!r.Ok()) return std::unexpected(tools.Failure(r));
    // "Link 7 (tarn0): 192.0.2.53 192.0.2.54"
    std::vector<std::string> servers;
    const size_t colon = r.out.find("):");
    if (colon == std::string::npos) return servers;
    std::istringstream words(r.out.substr(colon + 2));
    for (std::string word; words >> word;) servers.push_back(word);
    return servers;
  }

  // The resolver service forgets a link's servers when the link goes away.
  NetshResult Forget(ToolRunner&, const std::string&) override { return {}; }
};

// A resolv.conf file. Lines this setter writes read "nameserver <server> # interface <name>";
// resolvers ignore what follows the address, so the mark is harmless. An interface's servers
// go before the other name servers, since resolvers use only the first few.
class ResolvConfSetter : public DnsSetter {
 public:
  explicit ResolvConfSetter(std::string path) : path_(std::move(path)) {}

  NetshResult Set(ToolRunner&, const std::string& iface,
                  const std::vector<std::string>& servers) override {
    std::lock_guard lock(FileMutex());
    auto lines = ReadLines();
    if (!lines) return Refusal(lines.error().Text());
    std::vector<std::string> kept;
    for (const std::string& line : *lines) {
      if (!ServerOf(line, iface)) kept.push_back(line);
    }
    auto first_server = std::find_if(kept.begin(), kept.end(), [](const std::string& l) {
      return base::TrimSpace(l).starts_with("nameserver");
    });
    std::vector<std::string> ours;
    for (const std::string& s : servers) {
      ours.push_back(fmt::format("nameserver {}{}{}", s, kMark, iface));
    }
    kept.insert(first_server, ours.begin(), ours.end());
    if (kept == *lines) return {};  // the file stays untouched
    if (auto w = WriteLines(kept); !w) return Refusal(w.error().Text());
    return {};
  }

  std::expected<std::vector<std::string>, NetshResult> List(ToolRunner&,
                                                            const std::string& iface) override {
    std::lock_guard lock(FileMutex());
    auto lines = ReadLines();
    if (!lines) return std::unexpected(Refusal(lines.error().Text()));
    std::vector<std::string> servers;
    for (const std::string& line : *lines) {
      if (auto s = ServerOf(line, iface)) servers.push_back(*s);
    }
    return servers;
  }

  // The lines outlive the interface in the file, so they go here.
  NetshResult Forget(ToolRunner& tools, const std::string& iface) override {
    return Set(tools, iface, {});
  }

 private:
  static constexpr std::string_view kMark = " # interface ";

  // One lock for every file: read-modify-write must not interleave within this process.
  static std::mutex& FileMutex() {
    static std::mutex mu;
    return mu;
  }

  // The server of a line this setter wrote for the interface.
  static std::optional<std::string> ServerOf(std::string_view line, std::string_view iface) {
    constexpr std::string_view kKeyword = "nameserver ";
    if (!line.starts_with(kKeyword)) return std::nullopt;
    const size_t mark = line.find(kMark);
    if (mark == std::string_view::npos || line.substr(mark + kMark.size()) != iface) {
      return std::nullopt;
    }
    return std::string(base::TrimSpace(line.substr(kKeyword.size(), mark - kKeyword.size())));
  }

  // The file that is really written: a link to it is followed, not replaced.
  std::filesystem::path Target() const {
    std::error_code ec;
    auto real = std::filesystem::canonical(path_, ec);
    return ec ? std::filesystem::path(path_) : real;
  }

  base::Result<std::vector<std::string>> ReadLines() const {
    std::vector<std::string> lines;
    std::ifstream in(Target());
    if (!in) {
      if (!std::filesystem::exists(path_)) return lines;  // created on the first write
      return base::Fail(base::Error(fmt::format("Cannot read {}.", path_)));
    }
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
  }

  // Written beside the file and renamed over it, so a reader never sees half a file.
  base::Result<void> WriteLines(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    const std::string file = Target().string();
    if (auto r = base::WriteFileAtomic(file, text, 0644); !r) {
      return base::Fail(base::Error(fmt::format("Cannot replace {}.", file)));
    }
    return {};
  }


  std::string path_;
};

}  // namespace

std::unique_ptr<DnsSetter> NewResolvectlSetter() { return std::make_unique<ResolvectlSetter>(); }

std::unique_ptr<DnsSetter> NewResolvConfSetter(std::string path) {
  return std::make_unique<ResolvConfSetter>(std::move(path));
}

std::unique_ptr<DnsSetter> NewDnsSetter(const NetshOptions& options) {
  if (!options.resolv_conf.empty()) return NewResolvConfSetter(options.resolv_conf);
  if (::access(kResolverSocket, F_OK) == 0) return NewResolvectlSetter();
  return NewResolvConfSetter(kSystemResolvConf);
}

NetshResult InsertDnsServer(DnsSetter& setter, ToolRunner& tools, const std::string& iface,
                            const std::string& server, int index) {
  auto servers = setter.List(tools, iface);
  if (!servers) return servers.error();
  if (std::find(servers->begin(), servers->end(), server) != servers->end()) {
    return Refusal("The object is already in the list.");
  }
  const size_t at =
      index <= 0 ? servers->size() : std::min(static_cast<size_t>(index - 1), servers->size());
  servers->insert(servers->begin() + static_cast<std::ptrdiff_t>(at), server);
  return setter.Set(tools, iface, *servers);
}

}  // namespace tarn::netcfg
