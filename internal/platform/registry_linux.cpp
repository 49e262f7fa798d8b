/*
 * Keeps the store as one JSON object of keys, each an object of values, and loads it afresh from
 * the file for each operation. Reads go through Load and Lookup without the lock. Changes go
 * through Modify, which takes the lock, loads, lets a callback edit the object in memory and then
 * writes the file, removes it or leaves it alone. The callback's result says whether there is
 * something to write, and its error leaves the file as it was.
 */
#include "internal/platform/registry.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "internal/base/files.h"
#include "internal/base/system_error.h"
#include "internal/platform/file_lock.h"

namespace tarn::platform {
namespace json = boost::json;
namespace {

// Folds only the letters A to Z; other bytes, such as those of accented letters in UTF-8, must
// match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of `obj` whose name matches without letter case, or null.
template <class Object>
auto* Find(Object& obj, std::string_view name) {
  for (auto& member : obj) {
    if (SameName(member.key(), name)) return &member.value();
  }
  // The cast gives null the same pointer type as the return above, const for a const object, as
  // `auto*` needs one type for both. The begin() call is inside decltype and is not run.
  return static_cast<decltype(&obj.begin()->value())>(nullptr);
}

base::Result<json::object> Load(const std::string& path) {
  auto text = base::ReadFileIfExists(path);
  if (!text) return base::Fail(text.error());
  // A missing file is an empty store, so the first write needs no setup. Text that is not a JSON
  // object is an error instead, which keeps Modify from writing over a file it could not
  // understand.
  if (!*text) return json::object{};
  boost::system::error_code ec;
  json::value v = json::parse(**text, ec);
  if (ec || !v.is_object()) {
    return base::Fail(base::Error(fmt::format("registry {}: not a key store", path)));
  }
  return std::move(v.as_object());
}

// Never fails: a missing key, a key that is not an object and a missing value all give null.
// Callers therefore test only the pointer, which points into `store` and is good only while that
// lives unchanged.
base::Result<const json::value*> Lookup(const json::object& store, std::string_view key,
                                        std::string_view name) {
  const json::value* k = Find(store, key);
  if (k == nullptr || !k->is_object()) return nullptr;
  return Find(k->as_object(), name);
}

// The store's write lock, on "<path>.lock", made with its folder when needed.
base::Result<FileLock> TakeStoreLock(const std::string& path) {
  std::error_code ec;
  const auto dir = std::filesystem::path(path).parent_path();
  // The error is not looked at here, since a folder that could not be made shows up as a failure
  // to open the lock file.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto lock = FileLock::Wait(path + ".lock");
  if (!lock) return base::Fail(base::Errorf("registry lock: {}", lock.error()));
  return lock;
}

// Changes the store under its lock; `change` returns whether it changed anything. A store
// left with no key at all leaves no file behind, its lock's neither.
base::Result<bool> Modify(const std::string& path,
                          const std::function<base::Result<bool>(json::object&)>& change) {
  // The lock comes before the load and is held until the return, so no other writer's change can
  // fall between reading and writing and be lost.
  auto lock = TakeStoreLock(path);
  if (!lock) return base::Fail(lock.error());
  auto store = Load(path);
  if (!store) return base::Fail(store.error());
  auto changed = change(*store);
  if (!changed) return changed;
  // Tested before `changed`, because taking the lock has already made a lock file: deleting from a
  // store that does not exist changes nothing but must still clear that file away. ENOENT is that
  // same case. The lock file goes last, while the lock is still held.
  if (store->empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove " + path));
    }
    lock->RemoveFile();
    return changed;
  }
  if (!*changed) return false;
  if (auto w = base::WriteFileAtomic(path, json::serialize(*store) + "\n", 0600); !w) {
    return base::Fail(w.error());
  }
  return true;
}

// Finds the value to assign to, making key and value when missing. Names already stored keep their
// spelling, so writing "PORT" over "Port" changes the number and not the name. A key that holds
// something other than an object is replaced by an empty one. Use the reference at once, as later
// inserts may move it.
json::value& Slot(json::object& store, std::string_view key, std::string_view name) {
  json::value* k = Find(store, key);
  if (k == nullptr || !k->is_object()) k = &(store[key] = json::object{});
  json::object& values = k->as_object();
  json::value* v = Find(values, name);
  return v != nullptr ? *v : values[name];
}

base::Error TypeError(std::string_view key, std::string_view name, std::string_view want) {
  return base::Error(ErrRegistryType, fmt::format("registry {}\\{} is not {}", key, name, want));
}

// Boost.JSON holds a parsed 42 as int64 but a number set from a uint32_t as uint64, so both are
// accepted. 4294967295 passes; 4294967296, -1 and 1.0 give none.
std::optional<uint32_t> AsDWord(const json::value& v) {
  if (v.is_uint64() && v.as_uint64() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.as_uint64());
  }
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.as_int64());
  }
  return std::nullopt;
}

}  // namespace

Registry Registry::Machine() {
  const char* path = std::getenv(std::string(kRegistryPathVariable).c_str());
  return Registry(path != nullptr && *path != '\0' ? path : std::string(kDefaultRegistryPath));
}

base::Result<std::optional<std::string>> Registry::ReadString(std::string_view key,
                                                              std::string_view name) const {
  // No lock is needed to read: writers replace the file atomically, so this sees the store either
  // before or after a change.
  auto store = Load(path_);
  if (!store) return base::Fail(store.error());
  auto v = Lookup(*store, key, name);
  if (!*v) return std::nullopt;
  if (!(*v)->is_string()) return base::Fail(TypeError(key, name, "a text"));
  return std::string((*v)->as_string());
}

base::Result<std::optional<uint32_t>> Registry::ReadDWord(std::string_view key,
                                                          std::string_view name) const {
  auto store = Load(path_);
  if (!store) return base::Fail(store.error());
  auto v = Lookup(*store, key, name);
  if (!*v) return std::nullopt;
  auto n = AsDWord(**v);
  if (!n) return base::Fail(TypeError(key, name, "a 32-bit number"));
  return *n;
}

base::Result<void> Registry::WriteString(std::string_view key, std::string_view name,
                                         std::string_view value) const {
  auto r = Modify(path_, [&](json::object& store) -> base::Result<bool> {
    Slot(store, key, name) = value;
    return true;
  });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> Registry::WriteDWord(std::string_view key, std::string_view name,
                                        uint32_t value) const {
  auto r = Modify(path_, [&](json::object& store) -> base::Result<bool> {
    Slot(store, key, name) = value;
    return true;
  });
  if (!r) return base::Fail(r.error());
  return {};
}

// `change` runs while the store's lock is held, so it must not write to the same store: that call
// would wait for this very lock and never return. A value of another type fails before `change` is
// called.
base::Result<bool> Registry::UpdateDWord(
    std::string_view key, std::string_view name,
    const std::function<std::optional<uint32_t>(std::optional<uint32_t>)>& change) const {
  return Modify(path_, [&](json::object& store) -> base::Result<bool> {
    auto v = Lookup(store, key, name);
    std::optional<uint32_t> now;
    if (*v) {
      now = AsDWord(**v);
      if (!now) return base::Fail(TypeError(key, name, "a 32-bit number"));
    }
    const std::optional<uint32_t> next = change(now);
    if (!next) return false;
    Slot(store, key, name) = *next;
    return true;
  });
}

base::Result<void> Registry::DeleteValue(std::string_view key, std::string_view name) const {
  auto r = Modify(path_, [&](json::object& store) -> base::Result<bool> {
    json::value* k = Find(store, key);
    if (k == nullptr || !k->is_object()) return false;
    json::object& values = k->as_object();
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (SameName(it->key(), name)) {
        // Erasing makes the iterator invalid, so the loop ends here. The key stays even when this
        // was its last value, so the store's file stays too until DeleteKey removes the key.
        values.erase(it);
        return true;
      }
    }
    return false;
  });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> Registry::DeleteKey(std::string_view key) const {
  auto r = Modify(path_, [&](json::object& store) -> base::Result<bool> {
    // The trailing backslash limits the match to real subkeys: for HKLM\A, the key HKLM\A\B blocks
    // the removal and HKLM\AB does not. This check comes first, so a key that is itself missing
    // still gives the error when something lies below it.
    const std::string below = std::string(key) + "\\";
    for (const auto& member : store) {
      const std::string_view other = member.key();
      if (other.size() > below.size() && SameName(other.substr(0, below.size()), below)) {
        return base::Fail(base::Error(ErrRegistryKeyInUse,
                                      fmt::format("registry {}: it has subkeys", key)));
      }
    }
    for (auto it = store.begin(); it != store.end(); ++it) {
      if (SameName(it->key(), key)) {
        store.erase(it);
        return true;
      }
    }
    return false;
  });
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace tarn::platform
