// Test helper: network namespaces made for one test, joined by veth pairs, and code run
// inside them. Names carry the process id and a counter, so tests may run side by side; the
// destructor removes what it made. Needs root and iproute2 (Available says whether they are
// here). Use from the test's own thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"

namespace tarn::net::testing {

class TestNamespaces {
 public:
  TestNamespaces() = default;
  TestNamespaces(const TestNamespaces&) = delete;
  TestNamespaces& operator=(const TestNamespaces&) = delete;
  ~TestNamespaces() {
    for (const std::string& ns : made_) Run({"ip", "netns", "del", ns});
  }

  static bool Available() {
    return ::geteuid() == 0 && Run({"ip", "netns", "list"}).Ok();
  }

  // A new namespace with its loopback up.
  std::string Add() {
    std::string ns = fmt::format("tarn-t{}-{}", ::getpid(), serial_++);
    if (!Must({"ip", "netns", "add", ns})) return ns;
    made_.push_back(ns);
    Ip(ns, {"link", "set", "lo", "up"});
    return ns;
  }

  // Joins two namespaces with a veth pair whose ends get the addresses ("198.18.1.2/24");
  // returns the names of the two ends.
  std::pair<std::string, std::string> Link(const std::string& ns1, const std::string& addr1,
                                           const std::string& ns2, const std::string& addr2) {
    const std::string a = fmt::format("tv{}-{}a", ::getpid() % 100000, serial_);
    const std::string b = fmt::format("tv{}-{}b", ::getpid() % 100000, serial_++);
    Must({"ip", "link", "add", a, "netns", ns1, "type", "veth", "peer", "name", b, "netns", ns2});
    Ip(ns1, {"addr", "add", addr1, "dev", a});
    Ip(ns2, {"addr", "add", addr2, "dev", b});
    Ip(ns1, {"link", "set", a, "up"});
    Ip(ns2, {"link", "set", b, "up"});
    return {a, b};
  }

  // `ip ARGS...` inside the namespace; a failure fails the test.
  bool Ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    return Must(std::move(args));
  }

  // Runs fn on a thread that has joined the namespace: what it opens belongs to that namespace
  // for good, and may then be used from any thread.
  template <class F>
  void In(const std::string& ns, F&& fn) {
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!joined) {
        ADD_FAILURE() << "cannot join the network namespace " << ns;
        return;
      }
      fn();
    }).join();
  }

 private:
  static base::ProcessResult Run(std::vector<std::string> argv) {
    base::ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.merge_output = true;
    opts.timeout = std::chrono::seconds(30);
    return base::RunProcess(base::Context::Background(), opts);
  }

  static bool Must(std::vector<std::string> argv) {
    const std::string line = fmt::format("{}", fmt::join(argv, " "));
    const base::ProcessResult r = Run(std::move(argv));
    EXPECT_TRUE(r.Ok()) << line << ": " << r.out;
    return r.Ok();
  }

  std::vector<std::string> made_;
  int serial_ = 0;
};

// A node with two ways out to the same far address: its default route leaves through link a,
// a second default route with a higher metric through link b. Behind each link a namespace of
// its own holds the far address.
struct TwoWayNetwork {
  static constexpr const char* kFarAddress = "198.19.0.1";
  static constexpr const char* kNodeOnA = "198.18.1.2";

  explicit TwoWayNetwork(TestNamespaces& ns)
      : node(ns.Add()), far_a(ns.Add()), far_b(ns.Add()) {
    link_a = ns.Link(node, "198.18.1.2/24", far_a, "198.18.1.1/24").first;
    link_b = ns.Link(node, "198.18.2.2/24", far_b, "198.18.2.1/24").first;
    for (const std::string& far : {far_a, far_b}) {
      ns.Ip(far, {"addr", "add", std::string(kFarAddress) + "/32", "dev", "lo"});
    }
    ns.Ip(node, {"route", "add", "default", "via", "198.18.1.1", "metric", "100"});
    ns.Ip(node, {"route", "add", "default", "via", "198.18.2.1", "metric", "200"});
  }

  std::string node, far_a, far_b;
  std::string link_a, link_b;  // the node's ends
};

}  // namespace tarn::net::testing
