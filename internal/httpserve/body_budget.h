// The memory that the bodies of requests in flight may hold at once, and the shares of it
// that keep one caller from holding it all. Part of it is kept for bodies whose caller the
// service vouched for (a valid credential), but a credential proves little where anyone can
// get one, so each credential, and each caller address (address_key.h), has a share of that
// room of its own: a vouched body past either share counts as not vouched for, and takes the
// rest of the budget as any other body, within its address's share of that rest. A body is
// refused when it fits nowhere.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn::httpserve {

struct BodyBudgetLimits {
  size_t total = 64 << 20;
  size_t reserved = 0;     // of total, only for bodies taken as vouched for
  size_t per_caller = 0;   // vouched room that one credential may hold; 0: no share of its own
  size_t per_address = 0;  // what one address may hold, vouched and not each; 0: no share
};

class BodyBudget {
 public:
  // What a body was given: how it stands and where its bytes are counted.
  struct Grant {
    enum class Standing { kRefused, kOpen, kVouched };
    Standing standing = Standing::kRefused;
    size_t bytes = 0;
    std::string address;
    std::string caller;

    bool Granted() const { return standing != Standing::kRefused; }
    bool Vouched() const { return standing == Standing::kVouched; }
  };

  explicit BodyBudget(BodyBudgetLimits limits) : limits_(limits) {}

  // Room for a body of `bytes` from the address with that key; `caller` names the credential
  // the service vouched for, empty when it vouched for none.
  Grant Take(size_t bytes, std::string_view address, std::string_view caller);
  // Gives a grant's room back; a refused grant holds none.
  void Give(const Grant& grant);

  // The bytes held now.
  size_t Held() const;

 private:
  using Table = std::map<std::string, size_t, std::less<>>;

  bool FitsShare(const Table& table, std::string_view key, size_t bytes, size_t share) const;
  static void Add(Table& table, std::string_view key, size_t bytes);
  static void Remove(Table& table, const std::string& key, size_t bytes);

  const BodyBudgetLimits limits_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  size_t open_held_ = 0;  // of held_, by bodies not taken as vouched
  Table vouched_by_caller_;
  Table vouched_by_address_;
  Table open_by_address_;
};

}  // namespace tarn::httpserve
