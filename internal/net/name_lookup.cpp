/*
 * Answers a query from remembered answers, from a lookup already running, or from a new task that
 * calls the resolver. LookUp tries these in that order, then waits on the lookup's condition
 * variable until the result, the context's end or the limit. The task publishes to the shared maps
 * first and to its waiters second. Tasks and callers hold the state by shared pointer, so
 * whichever finishes last frees it.
 */
#include "internal/net/name_lookup.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "internal/base/task.h"

namespace tarn::net {

struct NameLookups::Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                              // mu
  LookupResult result = std::vector<AddrPort>{};  // mu; set once done
};

// Its mutex and a Lookup's are taken one after the other, not nested, so waiting on one lookup
// does not hold up callers of other names.
struct NameLookups::Shared {
  ResolverFn resolve;
  size_t max_under_way = 0;
  std::mutex mu;
  std::map<LookupQuery, std::shared_ptr<Lookup>> under_way;  // mu
  struct Answer {
    std::chrono::steady_clock::time_point at;
    std::vector<AddrPort> addrs;
  };
  std::map<LookupQuery, Answer> answers;  // mu; answers younger than kAnswerMemory

  std::optional<std::vector<AddrPort>> Remembered(const LookupQuery& query) {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // Expired answers of every query are swept here, on each call, so no timer is needed; an
    // answer exactly kAnswerMemory old is already dropped.
    std::erase_if(answers, [&](const auto& a) { return now - a.second.at >= kAnswerMemory; });
    if (auto it = answers.find(query); it != answers.end()) return it->second.addrs;
    return std::nullopt;
  }

  base::Result<std::shared_ptr<Lookup>> Join(const std::shared_ptr<Shared>& self,
                                             const LookupQuery& query) {
    std::lock_guard lock(mu);
    if (auto it = under_way.find(query); it != under_way.end()) return it->second;
    if (under_way.size() >= max_under_way) return base::Fail(base::Error(ErrLookupsBusy));
    auto lookup = std::make_shared<Lookup>();
    try {
      // The thread holds only shared state, so it may outlive every caller and NameLookups.
      base::StartTask("name lookup", [self, lookup, query] {
        LookupResult got = self->resolve(query);
        {
          std::lock_guard shared_lock(self->mu);
          self->under_way.erase(query);
          // Stored under the same lock as the erase, so a name that has left under_way through
          // success is already in answers. Failures are not stored: the next caller asks the
          // resolver again.
          if (got) self->answers[query] = {std::chrono::steady_clock::now(), *got};
        }
        std::lock_guard lookup_lock(lookup->mu);
        lookup->result = std::move(got);
        lookup->done = true;
        lookup->cv.notify_all();
      });
    } catch (const std::system_error&) {
      return base::Fail(base::Error(ErrLookupsBusy));
    }
    // The task may finish before this line runs, but its erase needs mu, held here until return.
    // Without that, a finished lookup could be entered afterwards and keep its slot for good.
    under_way.emplace(query, lookup);
    return lookup;
  }
};

NameLookups::NameLookups(ResolverFn resolve, size_t max_under_way)
    : shared_(std::make_shared<Shared>()) {
  shared_->resolve = std::move(resolve);
  // With a maximum of 0, Join would refuse every query, so at least one lookup is allowed.
  shared_->max_under_way = std::max<size_t>(max_under_way, 1);
}

NameLookups::~NameLookups() = default;

LookupResult NameLookups::LookUp(const base::Context& ctx, const LookupQuery& query,
                                 base::Duration limit) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (auto known = shared_->Remembered(query)) return *known;
  auto lookup = shared_->Join(shared_, query);
  if (!lookup) return base::Fail(lookup.error());
  // Waited for on the condition itself, not through a clock timer: a lookup may come before a
  // program has set its threads' signal mask, and must start no lasting thread then.
  const std::shared_ptr<Lookup> l = *lookup;
  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check of
  // ctx.Done() and its sleep, where it would be lost.
  const uint64_t wake = ctx.OnDone([l] {
    std::lock_guard lock(l->mu);
    l->cv.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  bool done = false;
  {
    std::unique_lock lock(l->mu);
    // The wait also ends when the context does, so done is checked again; if both happened, the
    // answer wins.
    done = l->cv.wait_until(lock, until, [&] { return l->done || ctx.Done(); }) && l->done;
  }
  ctx.RemoveOnDone(wake);
  if (done) {
    std::lock_guard lock(l->mu);
    // Copied rather than moved out, because other callers may have joined this lookup and read the
    // same result.
    return l->result;
  }
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return base::Fail(base::KindErrorf(ErrLookupTimedOut, "lookup {}: no answer within {}",
                                     query.host, base::FormatDuration(limit)));
}

size_t NameLookups::UnderWay() {
  std::lock_guard lock(shared_->mu);
  return shared_->under_way.size();
}

LookupResult LookUp(const base::Context& ctx, const LookupQuery& query, base::Duration limit) {
  return SystemNameLookups().LookUp(ctx, query, limit);
}

}  // namespace tarn::net
