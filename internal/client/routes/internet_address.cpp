/*
 * Fetches the address over HTTP in background tasks and keeps the latest outcome for readers. A
 * request to refresh becomes a task that waits out its delay, claims the busy flag and then asks
 * the service until one answer parses or the tries run out. Requests are ignored before Start,
 * after Stop and when no echo URL is set.
 */
#include "internal/client/routes/internet_address.h"

#include <array>

#include "internal/base/strings.h"
#include "internal/control/errors.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {
namespace {

// One fewer than the tries, since the first goes out at once. Five tries that each use their full
// 8 s take 40 s plus 75 s of pauses, 115 s in all.
constexpr std::array<base::Duration, kEchoTries - 1> kPauses = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20),
    std::chrono::seconds(40)};

}  // namespace

base::Result<std::string> LookupIP(const base::Context& ctx, const control::HttpClient& http,
                                   const std::string& url) {
  auto reply = http.Send(ctx, {.method = "GET", .url = url, .max_reply = kEchoAnswerLimit});
  if (!reply) return base::Fail(reply.error());
  auto addr = net::ParseAddr(base::TrimSpace(reply->body));
  if (reply->code == 200 && addr) return addr->String();
  return base::Fail(base::Errorf("{} answered {} {}", url, reply->code,
                                 control::StatusText(reply->code)));
}

InternetAddressFeature::InternetAddressFeature(const FeatureEnv& env) : cfg_(env.config) {}

void InternetAddressFeature::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  ctx_ = ctx;
  started_ = true;
}

void InternetAddressFeature::Stop() {
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Moved out so that the joins run without the lock: a refresh takes it to finish, and waiting
    // while holding it would deadlock.
    tasks = std::move(tasks_);
  }
  for (const base::Task& t : tasks) t.Wait();  // each ends with the daemon's context
}

void InternetAddressFeature::RouteChanged() {
  // The later refresh is dropped while the earlier one is still trying: if its tries fail
  // instantly at 3, 8 and 18 s, it is pausing until 38 s and so busy at 20 s.
  StartRefresh(std::chrono::seconds(3));
  StartRefresh(std::chrono::seconds(20));
}

void InternetAddressFeature::Refresh() { StartRefresh(base::Duration{0}); }

InternetAddress::Found InternetAddressFeature::Internet() {
  std::lock_guard lock(mu_);
  return {.ip = ip_, .at = at_, .mono_at = mono_at_};
}

void InternetAddressFeature::StartRefresh(base::Duration delay) {
  if (cfg_.ip_echo.empty()) return;
  std::lock_guard lock(mu_);
  if (!started_ || stopping_) return;
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.push_back(base::StartTask("internet address",
                                   [this, ctx = ctx_, delay] { RefreshAfter(ctx, delay); }));
}

void InternetAddressFeature::RefreshAfter(const base::Context& ctx, base::Duration delay) {
  if (delay > base::Duration{0} && !cfg_.clock->Sleep(ctx, delay)) return;
  {
    std::lock_guard lock(mu_);
    if (busy_) return;
    busy_ = true;
  }
  (void)Look(ctx);
  std::lock_guard lock(mu_);
  busy_ = false;
}

bool InternetAddressFeature::Look(const base::Context& ctx) {
  // A client of its own per refresh: no connection is kept between refreshes.
  const control::HttpClient http({.timeout = kEchoTryLimit});
  std::optional<base::Error> last;
  for (int i = 0; i < kEchoTries; ++i) {
    if (i > 0 && !cfg_.clock->Sleep(ctx, kPauses[i - 1])) return false;
    auto found = LookupIP(ctx, http, cfg_.ip_echo);  // the client's own limit bounds each try
    // A request cut short by the daemon's end says nothing about the address, so the earlier
    // result and its time stay.
    if (ctx.Done()) return false;
    if (found) {
      std::lock_guard lock(mu_);
      ip_ = std::move(*found);
      at_ = cfg_.clock->Now();
      mono_at_ = cfg_.clock->Mono();
      return true;
    }
    last = found.error();
  }
  cfg_.Logf("internet address: {}", *last);
  std::lock_guard lock(mu_);
  ip_.clear();
  // A failed refresh is stamped as well, so an empty address with a new time means that the lookup
  // was made and failed.
  at_ = cfg_.clock->Now();
  mono_at_ = cfg_.clock->Mono();
  return true;
}

}  // namespace tarn::client
