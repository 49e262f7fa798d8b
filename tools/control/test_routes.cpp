// The test interface: routes under /test that script faults and events, on only with
// --test-api and only for clients on this machine. Faults act through a filter in front of
// every route; those of downloads act in the download part, which sends the file.
#include <algorithm>
#include <deque>
#include <mutex>

#include "internal/control/tarn_id.h"
#include "tools/control/control_service.h"
#include "tools/control/module.h"
#include "tools/control/test_api.h"

namespace tarn::controlserver {
namespace {

// Handed, with the current time, to the View of every node that /test/nodes lists.
constexpr auto kOnlineWindow = std::chrono::seconds(45);

// The scripted faults, first come first used.
class FaultBook {
 public:
  // New faults go to the back and Take searches from the front, so of two faults that match the
  // same request the older one acts until it is used up.
  void Add(TestFault f) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(f));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }

  // Finds the first fault whose path equals the request's path exactly; an empty method in the
  // fault matches every method. One fault at most acts on a request. The search and the countdown
  // happen under one lock, so two requests at once cannot both use up the last count.
  FilterAction Take(const HttpRequest& req) {
    std::lock_guard lock(mu_);
    const auto it = std::ranges::find_if(faults_, [&](const TestFault& f) {
      return f.path == req.path && (f.method.empty() || f.method == req.method);
    });
    // No fault matches: the action carries neither a delay nor an answer.
    if (it == faults_.end()) return {};
    FilterAction action{.delay = std::chrono::milliseconds(it->delay_ms)};
    // Status 0 sets no answer, so such a fault only delays. The answer is built before the erase
    // below, which ends the life of the fault it is built from.
    if (it->status != 0) action.answer = Reply(*it);
    // A count of 2 acts twice: the first request leaves 1, the second reaches 0 and removes the
    // fault. A count of 0 or less is never lowered, so that fault stays until Clear.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return action;
  }

 private:
  // Builds the scripted answer, padded in front with spaces up to body_bytes. With body_bytes 10
  // and the body "{}" it sends 8 spaces and then "{}", which still parses as JSON. A body already
  // longer than body_bytes is sent whole, not cut.
  static HttpResponse Reply(const TestFault& f) {
    HttpResponse r{.status = static_cast<int>(f.status)};
    if (!f.content_type.empty()) r.content_type = f.content_type;
    // A negative size counts as 0; cast directly to size_t it would become a huge length.
    const auto size = static_cast<size_t>(std::max<int64_t>(f.body_bytes, 0));
    if (size > f.body.size()) r.body.assign(size - f.body.size(), ' ');
    r.body += f.body;
    return r;
  }

  // Guards faults_, which the test routes change while the filter reads it for other requests.
  std::mutex mu_;
  std::deque<TestFault> faults_;
};

// The test interface answers this machine only, and refuses others before reading a body.
const RouteLimits kLocalOnly{
    .check = [](const HttpRequest& req) -> std::optional<HttpResponse> {
      // An empty result lets the request go on to its route.
      if (req.from_loopback) return std::nullopt;
      return ErrorReply(403, "the test interface answers this machine only");
    },
};

// Runs fn with the body decoded as T.
template <class T, class F>
HttpResponse Local(const HttpRequest& req, F&& fn) {
  // The decoded body lives here until fn returns and is passed as a mutable reference, so a
  // handler may move from it but must not keep a reference to it. When decoding fails, fn does not
  // run.
  auto body = DecodeBody<T>(req);
  if (!body) return BadJson(body.error());
  return fn(*body);
}

// The body type of routes that take no input: it names no fields to decode.
struct Empty {
  template <class S, class V>
  static void JsonFields(S&, V&) {}
};

// Applies the fields in the order address, Tarn ID, id. An empty string or an id of 0 leaves that
// property as it is. Runs inside a store update, so the checks for duplicates and the writes see
// the same state.
base::Result<HttpResponse> ChangeNode(ControlTx& tx, const TestNodeChange& c) {
  const ControlState& st = tx.State();
  NodeEntry* node = tx.Node(c.id);
  if (node == nullptr) return base::Fail(Refuse(404, "no such node"));
  if (!c.ip.empty()) {
    if (!ParseIPv4(c.ip)) return base::Fail(Refuse(400, "not an IPv4 address"));
    // Finding the node itself is no conflict: node 7 may be given the address it already has, but
    // one that node 9 holds is refused with 409.
    const NodeEntry* other = st.NodeByIP(c.ip);
    if (other != nullptr && other->id != c.id) {
      return base::Fail(Refuse(409, "another node has that address"));
    }
    node->ip = c.ip;
  }
  if (!c.tarn_id.empty()) {
    // The normalized digits are both looked up and stored, so two spellings that normalize to the
    // same digits count as the same Tarn ID.
    const auto [digits, valid] = control::NormalizeTarnID(c.tarn_id);
    if (!valid) return base::Fail(Refuse(400, "not a Tarn ID"));
    const NodeEntry* other = st.NodeByTarnID(digits);
    if (other != nullptr && other->id != c.id) {
      return base::Fail(Refuse(409, "another node has that Tarn ID"));
    }
    node->tarn_id = digits;
  }
  // The node's own id is passed over here, since the lookup below would find the node itself and
  // refuse the change.
  if (c.new_id != 0 && c.new_id != c.id) {
    if (st.FindNode(c.new_id) != nullptr) {
      return base::Fail(Refuse(409, "another node has that id"));
    }
    // Comes last because the steps above work on the entry that was looked up under the old id.
    tx.RenumberNode(c.id, c.new_id);
  }
  return HttpResponse{.body = "{}"};
}

// The caller passes the time in, so all nodes of one list are viewed at the same moment.
TestNodes ListNodes(const ControlState& st, base::Time now) {
  TestNodes out;
  for (const auto& [id, n] : st.Nodes()) {
    out.nodes.push_back(TestNodeView{
        .node = n.View(now, kOnlineWindow),
        .account = n.account,
        .network_id = n.network_id,
        .version = n.version,
        .exit = n.exit,
        .via = n.via,
        .backup = n.backup,
        .antivirus = n.antivirus,
        .av_done = n.av_done,
        .pin = n.pin,
    });
  }
  return out;
}

// The handlers keep references to the store, the clock and the fault book, which must therefore
// outlive the routes. The download_faults pointer is copied when a route is added, so it has to be
// set in env before this runs.
void AddTestRoutes(ServerEnv& env, FaultBook& faults) {
  ControlStore& store = env.store;
  base::Clock& clock = env.clock;
  const base::LogFn log = env.log;
  // Puts the loopback check on each route; one added straight to env.routes would lack it.
  const auto add = [&env](std::string method, std::string_view path, Handler handler) {
    env.routes.Add(std::move(method), path, std::move(handler), kLocalOnly);
  };
  add("POST", "/test/fault", [&faults](HttpRequest& r) {
    return Local<TestFault>(r, [&](TestFault& f) {
      if (f.path.empty()) return ErrorReply(400, "a fault needs the path it acts on");
      faults.Add(std::move(f));
      return HttpResponse{.body = "{}"};
    });
  });
  // Empties both sets of faults, as those of downloads are kept apart from the FaultBook.
  add("DELETE", "/test/faults", [&faults, downloads = env.download_faults](HttpRequest& r) {
    return Local<Empty>(r, [&](Empty&) {
      faults.Clear();
      if (downloads != nullptr) downloads->Clear();
      return HttpResponse{.body = "{}"};
    });
  });
  add("POST", "/test/download", [downloads = env.download_faults](HttpRequest& r) {
    return Local<TestDownload>(r, [&](TestDownload& f) {
      // A null pointer means there is nothing to take download faults; it gets the same 400 as a
      // missing file name.
      if (downloads == nullptr || f.file.empty()) {
        return ErrorReply(400, "a download fault needs the file it acts on");
      }
      downloads->Add(std::move(f));
      return HttpResponse{.body = "{}"};
    });
  });
  add("POST", "/test/node", [&store, log](HttpRequest& r) {
    return Local<TestNodeChange>(r, [&](TestNodeChange& c) {
      return Answer(store.Update([&](ControlTx& tx) { return ChangeNode(tx, c); }), log);
    });
  });
  // Both nodes are looked up in the same update that adds the session, so neither can vanish in
  // between. The end is counted on the server's clock: with seconds at 90 it lies 90 seconds after
  // that clock's now, even if a test supplied the clock.
  add("POST", "/test/session", [&store, &clock, log](HttpRequest& r) {
    return Local<TestSession>(r, [&](TestSession& t) {
      return Answer(store.Update([&](ControlTx& tx) -> base::Result<HttpResponse> {
        if (tx.State().FindNode(t.viewer) == nullptr || tx.State().FindNode(t.host) == nullptr) {
          return base::Fail(Refuse(404, "no such node"));
        }
        const SessionEntry& s =
            tx.AddSession({.viewer = t.viewer,
                           .host = t.host,
                           .guest = t.guest,
                           .until = clock.Now() + std::chrono::seconds(t.seconds)});
        return JsonResponse(TestCreated{s.id});
      }),
                    log);
    });
  });
  add("POST", "/test/av-command", [&store, log](HttpRequest& r) {
    return Local<TestAVCommand>(r, [&](TestAVCommand& t) {
      return Answer(store.Update([&](ControlTx& tx) -> base::Result<HttpResponse> {
        if (tx.State().FindNode(t.node_id) == nullptr) {
          return base::Fail(Refuse(404, "no such node"));
        }
        return JsonResponse(TestCreated{tx.AddAVCommand(t.node_id, t.kind)});
      }),
                    log);
    });
  });
  add("POST", "/test/latest", [&store, log](HttpRequest& r) {
    return Local<TestLatest>(r, [&](TestLatest& t) {
      return Answer(store.Update([&](ControlTx& tx) -> base::Result<HttpResponse> {
        // The version is stored as given, without a check of its form.
        tx.Meta().latest = t.version;
        return HttpResponse{.body = "{}"};
      }),
                    log);
    });
  });
  add("GET", "/test/nodes", [&store, &clock](HttpRequest& r) {
    return Local<Empty>(r, [&](Empty&) {
      const base::Time now = clock.Now();
      return JsonResponse(store.Read([&](const ControlState& st) { return ListNodes(st, now); }));
    });
  });
}

// Without the flag neither the filter nor a route is added, so requests pass as if this module did
// not exist.
base::Result<void> Install(ServerEnv& env) {
  if (!env.options.Has("test-api")) return {};
  base::Logf(env.log, "test: the test interface is on at /test");
  // Owned by env, since the filter and the handlers hold references to it after Install returns.
  auto& faults = env.Own<FaultBook>();
  env.http.AddHeaderFilter([&faults](const HttpRequest& req) { return faults.Take(req); });
  AddTestRoutes(env, faults);
  return {};
}

}  // namespace

// The flag's name here must match the one Install asks for.
Module TestModule() {
  return Module{
      .name = "test",
      .flags = {{"test-api", "", "serve the test interface under /test to this machine"}},
      .install = Install,
  };
}

}  // namespace tarn::controlserver
