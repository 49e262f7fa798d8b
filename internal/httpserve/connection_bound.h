// How many connections a server holds at once: at most a number in all and, where set, at
// most a number from one caller (its address, or whatever key the server names it by, each
// with a share of its own or the bound's default). A new connection that finds no room takes
// the place of a connection that has not sent a whole request: the longest idle one (waiting
// for its next request) first, then the one whose request has waited longest for the rest of
// what its caller sends; of its own caller when that caller has no room left, else of any.
// It is refused only when every connection in its way is busy with a whole request, so that
// idle keep-alive connections and slow callers never lock out a new caller, and one caller
// never takes every place.
//
// Thread-safety: every method may be called from any thread; Evict is called outside the
// bound's lock.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn::httpserve {

struct ConnectionLimits {
  size_t max_connections = 1;
  size_t max_per_address = 0;  // 0: no bound of its own per address
};

class ConnectionBound {
 public:
  // A connection as the bound knows it.
  class Member {
   public:
    virtual ~Member() = default;
    // Ends the connection if it is still waiting: for its next request, or for the rest of
    // one (it may have gone on meanwhile); called by the bound to make room.
    virtual void Evict() = 0;

   private:
    friend class ConnectionBound;
    using WaitList = std::list<std::weak_ptr<Member>>;
    enum class Wait { kNone, kIdle, kReading };
    bool counted_ = false;
    Wait wait_ = Wait::kNone;
    bool taken_ = false;  // off the waiting lists to make room: Evict is on its way
    std::string address_;
    WaitList::iterator wait_at_, address_wait_at_;
  };

  explicit ConnectionBound(ConnectionLimits limits) : limits_(limits) {}

  // Counts a new connection from `address` in, evicting a waiting one to make room where
  // needed; false when there is no room, and the member is not counted. `share` is the most
  // that `address` may hold (0: no bound of its own); without it, max_per_address.
  bool Admit(Member& member, std::string address, size_t share);
  bool Admit(Member& member, std::string address) {
    return Admit(member, std::move(address), limits_.max_per_address);
  }
  // Counts a connection out once it has ended (a member that was never admitted is ignored).
  void Leave(Member& member);
  // Between two requests: the member may be evicted to make room.
  void MarkIdle(const std::shared_ptr<Member>& member);
  // A request has begun and waits for more of what its caller sends: the member may be
  // evicted to make room, after every idle one.
  void MarkReading(const std::shared_ptr<Member>& member);
  // A whole request is in, or one is to be read at once: false when the member was already
  // taken to make room, and is to end rather than serve it.
  bool MarkBusy(Member& member);

  const ConnectionLimits& Limits() const { return limits_; }
  // The connections counted in now.
  size_t Open() const;

 private:
  struct Waiting {
    Member::WaitList idle;     // longest idle first
    Member::WaitList reading;  // longest reading first
    Member::WaitList& Of(Member::Wait w) { return w == Member::Wait::kIdle ? idle : reading; }
  };
  struct Address {
    size_t open = 0;
    Waiting waiting;
  };

  void MarkWaiting(const std::shared_ptr<Member>& member, Member::Wait wait);
  // The member that has waited longest, idle ones first, taken off every waiting list; none
  // when nobody waits. An entry that no longer locks belongs to a member that is ending: its
  // Leave takes it off.
  std::shared_ptr<Member> Take(Waiting& waiting);
  std::shared_ptr<Member> TakeFrom(Member::WaitList& list);
  void Unwait(Member& member);

  const ConnectionLimits limits_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  Waiting waiting_;
  std::map<std::string, Address, std::less<>> addresses_;
};

}  // namespace tarn::httpserve
