#include "internal/client/sharing/shared_programs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/task.h"
#include "internal/client/local_api_address.h"
#include "internal/client/mesh_net.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

constexpr int kListenTries = 10;
constexpr base::Duration kListenRetry = 500ms;
// How long a connection to a program's target may take to open.
constexpr base::Duration kTargetDialLimit = 5s;
// How long the check that the program itself answers on the port may take.
constexpr base::Duration kReachableLimit = 2s;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool TextHasAny(const base::Error& err, std::initializer_list<std::string_view> pieces) {
  const std::string text = Lower(err.Text());
  return std::ranges::any_of(pieces, [&](std::string_view p) { return text.contains(p); });
}

// Where the program's connections go: its office device or this PC, on its own port.
struct TargetAddr {
  std::string host;
  uint16_t port = 0;
};

TargetAddr TargetOf(const control::Service& svc) {
  return {.host = svc.host.empty() ? std::string("127.0.0.1") : svc.host,
          .port = static_cast<uint16_t>(svc.target_port != 0 ? svc.target_port : svc.port)};
}

// The port where this PC's local API listens, in whichever form its address was given; 0
// without one.
int64_t LocalApiPort(const Config& cfg) {
  auto addr = ParseLocalAPIAddress(cfg.local_api);
  return addr ? addr->Port() : 0;
}

// The program in its canonical form, checked also against this service's own local API.
base::Result<control::Service> Checked(const control::Service& svc, const Config& cfg) {
  return control::NormalizeService(svc, LocalApiPort(cfg));
}

bool Reachable(const std::string& host, uint16_t port) {
  auto conn = DialSystemTCP(base::Context::Background(), host, port, kReachableLimit);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

// Copies src into dst until src ends or either fails, then ends dst's writing side so that
// the far end sees the end of its input and can still answer.
void Copy(base::Stream& src, base::Stream& dst) {
  std::array<uint8_t, 32 << 10> buf;
  for (;;) {
    auto n = src.Read(buf);
    if (!n || *n == 0) break;
    if (!dst.Write(base::ByteView(buf.data(), *n))) break;
  }
  dst.CloseWrite();
}

}  // namespace

bool IsInUse(const base::Error& err) {
  return TextHasAny(err, {"in use", "only one usage", "10048"});
}

bool IsAddrNotAvail(const base::Error& err) {
  return TextHasAny(err, {"can't assign", "cannot assign", "not available", "10049"});
}

// One program's listener: made stopped-able at once, listening in its own task.
struct SharedProgramsFeature::Listener {
  explicit Listener(control::Service s)
      : svc(std::move(s)), life(base::WithCancel(base::Context::Background())) {}

  // Ends listening and waits for the listening task; connections already accepted go on.
  void Stop() {
    life.second();
    std::shared_ptr<MeshListener> open;
    {
      std::lock_guard lock(mu);
      open = ln;
    }
    if (open) open->Close();
    serving.Wait();
  }

  const control::Service svc;
  const std::pair<base::Context, base::CancelFn> life;
  base::Task serving;

  std::mutex mu;  // guards the members below
  std::shared_ptr<MeshListener> ln;
  int64_t flows = 0;
  int64_t total = 0;
  std::string err;
  bool direct = false;
};

// The connections being forwarded and their tasks, so that taking the mesh down ends them
// and waits for every task.
struct SharedProgramsFeature::Flows {
  std::mutex mu;
  std::condition_variable idle;
  std::pair<base::Context, base::CancelFn> life = base::WithCancel(base::Context::Background());
  std::map<uint64_t, std::vector<MeshConn>> open;
  uint64_t next = 0;
  size_t running = 0;

  // A forwarding task begins for conn; none while the connections are being ended.
  std::optional<uint64_t> Begin(const MeshConn& conn) {
    std::lock_guard lock(mu);
    if (life.first.Done()) return std::nullopt;
    open[++next].push_back(conn);
    ++running;
    return next;
  }
  base::Context Context() {
    std::lock_guard lock(mu);
    return life.first;
  }
  // The target's connection joins the flow; false when the flows are being ended.
  bool Add(uint64_t id, const MeshConn& conn) {
    std::lock_guard lock(mu);
    if (life.first.Done()) return false;
    open[id].push_back(conn);
    return true;
  }
  void End(uint64_t id) {
    std::lock_guard lock(mu);
    open.erase(id);
    if (--running == 0) idle.notify_all();
  }
  // Closes every connection and waits until their tasks have ended; later flows may begin.
  void EndAll() {
    std::map<uint64_t, std::vector<MeshConn>> all;
    {
      std::lock_guard lock(mu);
      life.second();
      all = open;
    }
    for (auto& [id, conns] : all) {
      for (const MeshConn& c : conns) c->Close();
    }
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return running == 0; });
    life = base::WithCancel(base::Context::Background());
  }
};

namespace {

using Listener = SharedProgramsFeature::Listener;
using Flows = SharedProgramsFeature::Flows;

void Forward(const std::shared_ptr<Listener>& l, const std::shared_ptr<Flows>& flows,
             uint64_t id, const MeshConn& in) {
  const TargetAddr target = TargetOf(l->svc);
  auto out = DialSystemTCP(flows->Context(), target.host, target.port, kTargetDialLimit);
  if (!out) {
    {
      std::lock_guard lock(l->mu);
      const std::string who =
          l->svc.host.empty() ? std::string("the program") : l->svc.host;
      l->err = fmt::format("{} is not answering on port {} ({})", who, target.port,
                           out.error().Text());
    }
    in->Close();
    flows->End(id);
    return;
  }
  const MeshConn conn = *out;
  if (!flows->Add(id, conn)) {
    conn->Close();
    in->Close();
    flows->End(id);
    return;
  }
  {
    std::lock_guard lock(l->mu);
    ++l->flows;
    ++l->total;
    l->err.clear();
  }
  base::Task back = base::StartTask("share program back", [conn, in] { Copy(*conn, *in); });
  Copy(*in, *conn);
  back.Wait();
  {
    std::lock_guard lock(l->mu);
    --l->flows;
  }
  in->Close();
  conn->Close();
  flows->End(id);
}

void Serve(const std::shared_ptr<Listener>& l, FeatureHost& host, const Config& cfg,
           const net::Addr& ip, const std::shared_ptr<Flows>& flows) {
  const control::Service& svc = l->svc;
  // A program saved under older rules is not served when it breaks the present ones.
  if (auto checked = Checked(svc, cfg); !checked) {
    {
      std::lock_guard lock(l->mu);
      l->err = checked.error().Text();
    }
    cfg.Logf("share program {:?}: {}", svc.name, checked.error());
    return;
  }
  const std::string ip_text = ip.String();
  const auto port = static_cast<uint16_t>(svc.port);
  const std::string addr = JoinHostPort(ip_text, port);
  base::Result<std::shared_ptr<MeshListener>> ln = base::Fail(base::Error("not tried"));
  for (int i = 0; i < kListenTries; ++i) {
    ln = host.TarnListen(ip_text, port);
    if (ln || !IsAddrNotAvail(ln.error())) break;
    if (!cfg.clock->Sleep(l->life.first, kListenRetry)) return;
  }
  if (!ln) {
    const bool in_use = IsInUse(ln.error());
    const bool direct = in_use && svc.host.empty() && svc.target_port == 0 &&
                        Reachable("127.0.0.1", port);
    {
      std::lock_guard lock(l->mu);
      if (direct) {
        l->direct = true;
      } else if (in_use) {
        l->err = fmt::format("port {} is already used on this PC; share it on another port",
                             svc.port);
      } else {
        l->err = fmt::format("cannot listen on {}: {}", addr, ln.error().Text());
      }
    }
    cfg.Logf("share program {:?}: {}", svc.name, ln.error());
    return;
  }
  {
    std::lock_guard lock(l->mu);
    if (l->life.first.Done()) {
      (*ln)->Close();
      return;
    }
    l->ln = *ln;
  }
  cfg.Logf("share program {:?}: {} → {}", svc.name, addr, svc.Target());
  for (;;) {
    auto conn = (*ln)->Accept(l->life.first);
    if (!conn) return;
    const std::optional<uint64_t> id = flows->Begin(*conn);
    if (!id) {
      (*conn)->Close();
      continue;
    }
    base::StartTask("share program conn",
                    [l, flows, id = *id, in = *conn] { Forward(l, flows, id, in); });
  }
}

}  // namespace

SharedProgramsFeature::SharedProgramsFeature(const FeatureEnv& env)
    : host_(env.host), config_(env.config), flows_(std::make_shared<Flows>()) {}

SharedProgramsFeature::~SharedProgramsFeature() { Stop(); }

base::Result<void> SharedProgramsFeature::AddService(const control::Service& in) {
  auto svc = Checked(in, config_);
  if (!svc) return base::Fail(svc.error());
  bool ran = false, too_many = false;
  auto saved = host_.ChangeState([&](State& st) {
    ran = true;
    std::vector<control::Service> list;
    for (const control::Service& s : st.services) {
      if (s.port != svc->port) list.push_back(s);
    }
    list.push_back(*svc);
    too_many = list.size() > kMaxSharedPrograms;
    if (!too_many) st.services = std::move(list);
  });
  if (!ran) return saved;  // no State: not logged in
  if (too_many) {
    return base::Fail(base::Errorf("at most {} programs can be shared", kMaxSharedPrograms));
  }
  {
    std::lock_guard lock(svc_mu_);
    ReconcileLocked();
  }
  host_.WakeSync();
  return saved;
}

base::Result<void> SharedProgramsFeature::RemoveService(int64_t port) {
  bool ran = false, found = false;
  auto saved = host_.ChangeState([&](State& st) {
    ran = true;
    found = std::erase_if(st.services, [port](const control::Service& s) {
              return s.port == port;
            }) > 0;
  });
  if (!ran) return saved;  // no State: not logged in
  if (!found) return base::Fail(base::Errorf("no program is shared on port {}", port));
  {
    std::lock_guard lock(svc_mu_);
    ReconcileLocked();
  }
  host_.WakeSync();
  return saved;
}

void SharedProgramsFeature::StartServing(const State&, const net::Addr& mesh_ip) {
  std::lock_guard lock(svc_mu_);
  svc_ip_ = mesh_ip;
  ReconcileLocked();
}

void SharedProgramsFeature::StopServing() {
  {
    std::lock_guard lock(svc_mu_);
    svc_ip_ = net::Addr();
    for (auto& [port, l] : svcs_) l->Stop();
    svcs_.clear();
  }
  flows_->EndAll();
}

void SharedProgramsFeature::Stop() { StopServing(); }

void SharedProgramsFeature::ReconcileLocked() {
  std::map<int64_t, control::Service> wanted;
  if (svc_ip_.IsValid()) {
    if (std::optional<State> st = host_.CurrentState()) {
      for (const control::Service& s : st->services) wanted[s.port] = s;
    }
  }
  for (auto it = svcs_.begin(); it != svcs_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second == it->second->svc) {
      ++it;
      continue;
    }
    it->second->Stop();
    it = svcs_.erase(it);
  }
  for (const auto& [port, svc] : wanted) {
    if (svcs_.contains(port)) continue;
    auto l = std::make_shared<Listener>(svc);
    l->serving = base::StartTask(
        fmt::format("share program {}", port),
        [l, &host = host_, &cfg = config_, ip = svc_ip_, flows = flows_] {
          Serve(l, host, cfg, ip, flows);
        });
    svcs_.emplace(port, std::move(l));
  }
}

std::optional<std::vector<ServiceStatus>> SharedProgramsFeature::View(const State* st) {
  if (st == nullptr) return std::nullopt;
  std::vector<ServiceStatus> out;
  std::lock_guard lock(svc_mu_);
  for (const control::Service& svc : st->services) {
    ServiceStatus s{.service = svc, .address = svc.Address(st->node_ip)};
    if (auto it = svcs_.find(svc.port); it != svcs_.end()) {
      Listener& l = *it->second;
      std::lock_guard own(l.mu);
      s.flows = l.flows;
      s.total = l.total;
      s.error = l.err;
      s.direct = l.direct;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<SharedProgramsFeature> NewSharedPrograms(const FeatureEnv& env) {
  return std::make_shared<SharedProgramsFeature>(env);
}

}  // namespace tarn::client
