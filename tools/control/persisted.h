// A small record kept in memory under one lock and saved whole as JSON to its file after
// every change, atomically, so a restart finds the last state (the vault's store; the
// server's state, which grows with its nodes, saves changed records only: control_store.h). Only the members a record lists in its
// JsonFields are saved; other members live in memory only, and a change to them alone writes
// nothing. Changes are transactions: a change that fails, or whose save fails, leaves the
// record as it was. Safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/files.h"

namespace tarn::controlserver {

template <class T>
class Persisted {
 public:
  // Loads the record from path (a missing file gives T{}); an empty path keeps it in memory.
  static base::Result<std::unique_ptr<Persisted>> Open(std::string path) {
    auto p = std::unique_ptr<Persisted>(new Persisted(std::move(path)));
    if (p->path_.empty()) return p;
    auto text = base::ReadFileIfExists(p->path_);
    if (!text) return base::Fail(base::Errorf("state: {}", text.error()));
    if (*text) {
      auto value = base::json::Decode<T>(**text);
      if (!value) return base::Fail(base::Errorf("state: {}: {}", p->path_, value.error()));
      p->value_ = std::move(*value);
      p->saved_ = std::move(**text);
    }
    return p;
  }

  // Calls fn(const T&) under the lock and returns its result.
  template <class F>
  auto Read(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const T&>(value_));
  }

  // Calls fn(T&) on a copy under the lock; fn returns a base::Result. When it succeeds and
  // the saved members changed, the copy is saved; only then does it become the record.
  template <class F>
  auto Update(F&& fn) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mu_);
    T draft = value_;
    auto result = fn(draft);
    if (!result) return result;
    if (!path_.empty()) {
      std::string text = base::json::Encode(draft, {.indent = 1});
      if (text != saved_) {
        if (auto w = base::WriteFileAtomic(path_, text); !w) {
          return base::Fail(base::Errorf("state: save: {}", w.error()));
        }
        saved_ = std::move(text);
      }
    }
    value_ = std::move(draft);
    return result;
  }

  const std::string& Path() const { return path_; }

 private:
  explicit Persisted(std::string path) : path_(std::move(path)) {}

  mutable std::mutex mu_;
  std::string path_;
  T value_{};
  std::string saved_;  // the file's contents, to skip writes that change nothing
};

}  // namespace tarn::controlserver
