// The parts the server is built from. Each part (the relay, STUN, the control protocol, the
// update feed, the test interface, the vault service) lives in files of its own
// and declares its flags and an install function, which adds its routes, filters or UDP
// services to the server through a ServerEnv. The list of parts is in modules.cpp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tools/control/control_store.h"
#include "tools/control/download_files.h"
#include "tools/control/http.h"
#include "tools/control/options.h"
#include "tools/control/passwords.h"
#include "tools/control/router.h"

namespace tarn::controlserver {

// Everything a part may use while it installs itself and while the server runs. Lives as
// long as the server; handlers may keep references to its members.
struct ServerEnv {
  const Options& options;
  Router& routes;
  HttpServer& http;
  boost::asio::io_context& io;  // run by the server's HTTP threads
  ControlStore& store;
  base::Clock& clock;
  base::LogFn log;
  PasswordCost password_cost;
  // Run in reverse order when the server stops, before its threads end.
  std::vector<std::function<void()>>& on_stop;
  // Objects that live as long as the server.
  std::vector<std::shared_ptr<void>>& owned;
  // An io_context with a thread of its own, named after the part, for work that must not
  // wait behind HTTP requests (the UDP services). Lives as long as the server.
  std::function<boost::asio::io_context&(std::string_view name)> own_thread;
  // The relay this server serves itself, as "ip:port"; set by the relay part, which is
  // installed before the control protocol so that registrations can name it.
  std::string relay_addr = {};
  // The scripted faults of the update feed's downloads; set by the download part, which is
  // installed before the test interface that scripts them.
  DownloadFaults* download_faults = nullptr;

  // Makes an object that lives as long as the server.
  template <class T, class... A>
  T& Own(A&&... args) {
    auto p = std::make_shared<T>(std::forward<A>(args)...);
    owned.push_back(p);
    return *p;
  }
};

struct Module {
  std::string_view name;
  std::vector<Flag> flags;
  base::Result<void> (*install)(ServerEnv& env);
};

// Every part, in the order they are installed.
std::span<const Module> Modules();

}  // namespace tarn::controlserver
