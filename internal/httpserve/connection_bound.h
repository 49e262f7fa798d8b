// How many connections a server holds at once: at most a number in all and, where set, at
// most a number from one caller address. A new connection that finds no room takes that of
// the longest idle connection (one waiting for its next request): of its own address when
// its address has no room left, else of any. It is refused only when every connection in its
// way is busy, so that idle keep-alive connections never lock out a new caller and one
// address never takes every place.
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
    // Ends the connection if it is still waiting for its next request (it may have begun
    // one meanwhile); called by the bound to make room.
    virtual void Evict() = 0;

   private:
    friend class ConnectionBound;
    using IdleList = std::list<std::weak_ptr<Member>>;
    bool counted_ = false;
    bool idle_ = false;
    bool taken_ = false;  // off the idle list to make room: Evict is on its way
    std::string address_;
    IdleList::iterator idle_at_, address_idle_at_;
  };

  explicit ConnectionBound(ConnectionLimits limits) : limits_(limits) {}

  // Counts a new connection from `address` in, evicting an idle one to make room where
  // needed; false when there is no room, and the member is not counted.
  bool Admit(Member& member, std::string address);
  // Counts a connection out once it has ended (a member that was never admitted is ignored).
  void Leave(Member& member);
  // Between two requests: the member may be evicted to make room.
  void MarkIdle(const std::shared_ptr<Member>& member);
  // A request has begun: false when the member was already taken to make room, and is to
  // end rather than serve it.
  bool MarkBusy(Member& member);

  const ConnectionLimits& Limits() const { return limits_; }
  // The connections counted in now.
  size_t Open() const;

 private:
  struct Address {
    size_t open = 0;
    Member::IdleList idle;  // longest idle first
  };

  // The longest idle live member of the list, taken off both idle lists; none when there is
  // none. An entry that no longer locks belongs to a member that is ending: its Leave takes
  // it off.
  std::shared_ptr<Member> TakeIdle(Member::IdleList& list);
  void Unidle(Member& member);

  const ConnectionLimits limits_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  Member::IdleList idle_;
  std::map<std::string, Address, std::less<>> addresses_;
};

}  // namespace tarn::httpserve
