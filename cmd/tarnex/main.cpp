// tarnex: the command line of NEXLOR Tarn. For now it knows only the version command; the
// other commands are not built yet and say so.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cmd/tarnex/remote_agent.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    fmt::print("tarnex {}\n", tarn::ProgramVersion());
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "remote-agent") {
    return tarn::cmd::RemoteAgentCommand(argc - 2, argv + 2);
  }
  fmt::print(stderr,
             "NEXLOR Tarn client\n\nUsage:\n  tarnex version\n\n"
             "Only the version command exists in this build; the others are not built yet.\n");
  return 2;
}
