// tarnex-control: the control server of our own, for tests and local use.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "internal/httpserve/descriptor_limit.h"
#include "tools/control/server.h"

using namespace tarn;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << controlserver::Usage("tarnex-control", controlserver::AllFlags());
      return 0;
    }
  }
  // The server's threads inherit this mask, so the signals reach sigwait below only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Every node keeps a connection open: take all the descriptors the system allows.
  httpserve::RaiseDescriptorLimit();
  // A large network's answers are megabytes each, and sending them is most of the work: one
  // serving thread per processor.
  controlserver::ServerConfig config{
      .args = std::move(args), .threads = static_cast<int>(std::thread::hardware_concurrency())};
  config.log = [](std::string_view line) {
    std::cerr << base::LogTimestamp(base::RealClock().Now()) << line << std::endl;
  };
  auto server = controlserver::ControlServer::Start(std::move(config));
  if (!server) {
    std::cerr << "tarnex-control: " << server.error().Text() << "\n";
    return 2;
  }
  std::cout << "tarnex-control: listening on " << (*server)->URL() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}
