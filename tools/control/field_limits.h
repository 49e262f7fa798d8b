// The most that tarnex-control keeps of what a node sends. Everything a request carries can
// end up in the state and in every peer's map, so each text and list has a bound: what a
// real node sends at the most, with room to spare for texts and exactly for the lists whose
// length the node itself caps (8 endpoints, 20 shared programs, 25 threats). Bounds are
// named by the member's path, such as "antivirus.threats.file"; a text without its own bound
// may hold 256 bytes and a list 64 entries. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tarn::controlserver {

// The bound of a text, in bytes, and of a list, in entries, at a member's path.
size_t TextLimit(std::string_view path);
size_t ListLimit(std::string_view path);

namespace field_limits {

// Walks a record's members through its JsonFields and keeps the first bound it finds broken.
class Walker {
 public:
  template <class T>
  void operator()(std::string_view key, const T& v, unsigned = 0) {
    if (broken_) return;
    const size_t mark = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    Visit(v);
    path_.resize(mark);
  }

  const std::optional<std::string>& Broken() const { return broken_; }

 private:
  template <class T>
  void Visit(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      const size_t limit = TextLimit(path_);
      if (v.size() > limit) {
        broken_ = "\"" + path_ + "\" is longer than " + std::to_string(limit) + " bytes";
      }
    } else if constexpr (base::json::IsOptional<T>::value) {
      if (v) Visit(*v);
    } else if constexpr (base::json::IsVector<T>::value) {
      const size_t limit = ListLimit(path_);
      if (v.size() > limit) {
        broken_ = "\"" + path_ + "\" has more than " + std::to_string(limit) + " entries";
        return;
      }
      for (const auto& e : v) {
        if (broken_) return;
        Visit(e);
      }
    } else if constexpr (base::json::Record<T>) {
      T::JsonFields(v, *this);
    }
  }

  std::string path_;
  std::optional<std::string> broken_;
};

}  // namespace field_limits

// The refusal (400, naming the member) when a text or list of the request, or of a record
// inside it, is longer than its bound.
template <class T>
base::Result<void> CheckLimits(const T& request);

base::Error LimitRefusal(std::string_view broken);

template <class T>
base::Result<void> CheckLimits(const T& request) {
  field_limits::Walker walker;
  T::JsonFields(request, walker);
  if (walker.Broken()) return base::Fail(LimitRefusal(*walker.Broken()));
  return {};
}

}  // namespace tarn::controlserver
