// tarnex-control's map poll, through the node's own client, with N other nodes held as
// records (not processes), each with two endpoints and a shared program:
//  - MapPollOwnNetwork/N: the N nodes are the poller's peers, so the answer carries all of
//    them; the cost should grow with N and no faster;
//  - MapPollOtherNetworks/N: the N nodes belong to other networks; the cost should not grow
//    with N at all.
// Every poll reports a new endpoint, so each one also saves its node (with a state file).
// Figures per poll; the "peers" counter is the size of the answer's peer list, and "cpu_ms" the
// processor time of the whole process per poll (client and server, with the state's saving),
// which a loaded machine disturbs far less than the wall time.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/control/client.h"
#include "tools/control/server.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

constexpr std::string_view kEmail = "ann@example.com";

class Fixture {
 public:
  explicit Fixture(int others, bool same_network) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-control-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto server = ControlServer::Start(
        {.args = {"--listen", "127.0.0.1:0", "--state", (dir_ / "control.json").string(),
                  "--account", std::string(kEmail) + ":pw"},
         .password_cost = TestCost()});
    if (!server) throw std::runtime_error(server.error().Text());
    server_ = std::move(*server);
    client_.emplace(control::NewClient(server_->URL()));
    auto reg = client_->Register(base::Context::Background(),
                                 {.email = std::string(kEmail),
                                  .password = "pw",
                                  .device_name = "poller",
                                  .public_key = "3gcaeIGXXWDw2OqbvKdXxbOlLiRRwQLUPgtbpx1mjXo=",
                                  .os = "windows",
                                  .version = "1.0.0"});
    if (!reg) throw std::runtime_error(reg.error().Text());
    token_ = reg->node_token;
    AddNodes(others, same_network ? reg->network.id : 0);
  }
  ~Fixture() {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  size_t Poll(int i) {
    auto m = client_->Map(
        base::Context::Background(), token_,
        {.endpoints = std::vector<std::string>{"192.0.2.1:" + std::to_string(1024 + i % 60000)},
         .version = "1.0.0"});
    if (!m) throw std::runtime_error(m.error().Text());
    return m->peers.size();
  }

 private:
  // Records straight into the store, a thousand to a change, on the addresses after the
  // poller's.
  void AddNodes(int count, uint32_t network) {
    const uint32_t first = MeshPrefix::Parse("100.64.0.0/10")->First() + 1;
    for (int done = 0; done < count;) {
      auto r = server_->Store().Update([&](ControlTx& tx) -> base::Result<void> {
        const uint32_t net = network != 0 ? network : tx.AnonymousNetwork();
        for (int k = 0; k < 1000 && done < count; ++k, ++done) {
          tx.AddNode(NodeEntry{.name = "pc " + std::to_string(done),
                               .ip = FormatIPv4(first + static_cast<uint32_t>(done)),
                               .public_key = "key-" + std::to_string(done),
                               .os = "windows",
                               .version = "1.0.0",
                               .tarn_id = std::to_string(100000000 + done),
                               .account = network != 0 ? std::string(kEmail) : "",
                               .network_id = net,
                               .token_hash = TokenHash("token-" + std::to_string(done)),
                               .endpoints = {"198.51.100.7:41641", "[2001:db8::7]:41641"},
                               .services = {{.name = "Files", .port = 445}}});
        }
        return {};
      });
      if (!r) throw std::runtime_error(r.error().Text());
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<ControlServer> server_;
  std::optional<control::Client> client_;
  std::string token_;
};

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Run(benchmark::State& state, bool same_network) {
  Fixture f(static_cast<int>(state.range(0)), same_network);
  size_t peers = 0;
  int i = 0;
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) peers = f.Poll(i++);
  state.counters["peers"] = static_cast<double>(peers);
  state.counters["cpu_ms"] = (ProcessCPUSeconds() - cpu_start) * 1e3 / std::max(i, 1);
}

void MapPollOwnNetwork(benchmark::State& state) { Run(state, true); }
void MapPollOtherNetworks(benchmark::State& state) { Run(state, false); }

BENCHMARK(MapPollOwnNetwork)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(MapPollOtherNetworks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::controlserver

BENCHMARK_MAIN();
