// This PC's public internet address as an IP-echo service (the ip_echo setting) sees it,
// looked up again after every change of routes and when the sync finds the last lookup old.
// A refresh tries up to 5 times, pausing 5, 10, 20 and 40 s between tries; when every try
// fails the address is emptied. At most one refresh looks at a time: one that finds another
// running ends at once.
//
// Thread-safety: every member may be called from any task; the address, its time and the
// busy flag sit under one leaf lock that no request runs under. Stop joins every refresh.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/client/feature.h"
#include "internal/control/http_client.h"

namespace tarn::client {

inline constexpr base::Duration kEchoTryLimit = std::chrono::seconds(8);
inline constexpr int kEchoTries = 5;
inline constexpr size_t kEchoAnswerLimit = 256;

// One look at the echo service: the address it answered in its standard text form, or
// "<url> answered <code> <reason>" for any other answer, or the request's failure.
base::Result<std::string> LookupIP(const base::Context& ctx, const control::HttpClient& http,
                                   const std::string& url);

class InternetAddressFeature : public InternetAddress {
 public:
  explicit InternetAddressFeature(const FeatureEnv& env);

  void Start(const base::Context& ctx) override;
  void Stop() override;
  void RouteChanged() override;
  Found Internet() override;
  void Refresh() override;

 private:
  void StartRefresh(base::Duration delay);
  void RefreshAfter(const base::Context& ctx, base::Duration delay);
  // The tries of one refresh; false when the daemon stopped meanwhile.
  bool Look(const base::Context& ctx);

  const Config& cfg_;

  std::mutex mu_;
  base::Context ctx_ = base::Context::Background();  // the daemon's, once started
  bool started_ = false;
  bool stopping_ = false;
  std::vector<base::Task> tasks_;
  std::string ip_;
  base::Time at_;
  base::MonoTime mono_at_;
  bool busy_ = false;
};

}  // namespace tarn::client
