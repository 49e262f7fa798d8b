// Where the Linux stand-in puts the DNS servers of an interface: through resolvectl where the
// resolver service runs, otherwise into a resolv.conf-style file whose lines for each
// interface are marked with its name, so that setting one interface's servers leaves the
// other lines of the file as they were. Safe to use from many threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/netcfg/netsh.h"
#include "internal/netcfg/tool_runner.h"

namespace tarn::netcfg {

class DnsSetter {
 public:
  virtual ~DnsSetter() = default;
  // Replaces the interface's servers; an empty list leaves it with none.
  virtual NetshResult Set(ToolRunner& tools, const std::string& iface,
                          const std::vector<std::string>& servers) = 0;
  // The interface's servers in order of preference.
  virtual std::expected<std::vector<std::string>, NetshResult> List(ToolRunner& tools,
                                                                    const std::string& iface) = 0;
  // The interface is gone: drops whatever is still kept for it.
  virtual NetshResult Forget(ToolRunner& tools, const std::string& iface) = 0;
};

// The setter these options name: the file when one is given, else the resolver service when
// it runs, else /etc/resolv.conf.
std::unique_ptr<DnsSetter> NewDnsSetter(const NetshOptions& options);

std::unique_ptr<DnsSetter> NewResolvectlSetter();
std::unique_ptr<DnsSetter> NewResolvConfSetter(std::string path);

// Puts `server` at 1-based position `index` of the interface's list (0, or past the end: last).
NetshResult InsertDnsServer(DnsSetter& setter, ToolRunner& tools, const std::string& iface,
                            const std::string& server, int index);

}  // namespace tarn::netcfg
