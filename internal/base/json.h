// The JSON codec of the control protocol, the state file and the local API, over Boost.JSON.
//
// A record lists its members once, in the order they are written:
//
//   struct Service {
//     std::string name;
//     int64_t port = 0;
//     std::string scheme;
//     template <class S, class V>
//     static void JsonFields(S& self, V& v) {
//       v("name", self.name);
//       v("port", self.port);
//       v("scheme", self.scheme, json::kOmitEmpty);
//     }
//   };
//
// Conventions: members are written in that order; kOmitEmpty leaves out false, 0, "", an
// unset optional and an empty list or map (never a record or a time); kOmitZero leaves out the
// zero time. Times are RFC 3339, durations whole nanoseconds. Reading ignores unknown keys,
// leaves missing members (and members given as null) untouched, and matches keys exactly,
// else ignoring letter case.
//
// Lists: a std::vector is written as null when empty. A record that tells an unset list
// (null) from an allocated empty one ([]) holds a std::optional<std::vector<T>>: unset is
// written as null, set as the list, [] when it has no elements; reading null leaves it unset
// and reading [] sets it. With kOmitEmpty both forms of an empty list are left out.
//
// A type can take part with its own form by declaring, next to it:
//   boost::json::value TarnToJson(const T&);
//   tarn::base::Result<void> TarnFromJson(const boost::json::value&, T&);
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::base::json {

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1, kOmitZero = 2 };

struct WriteOptions {
  // Spaces of indentation per level; 0 writes everything on one line.
  int indent = 0;
  // Writes <, > and & as \u003c, \u003e and \u0026, as Go does by default.
  bool escape_html = true;
};

// Serialises a value with the options above. Invalid UTF-8 becomes U+FFFD.
std::string Write(const boost::json::value& v, const WriteOptions& opts = {});
// Parses a whole document.
Result<boost::json::value> Parse(std::string_view text);

class ObjectWriter;
class ObjectReader;

template <class T>
concept Record = requires(const T& c, T& m, ObjectWriter& w, ObjectReader& r) {
  T::JsonFields(c, w);
  T::JsonFields(m, r);
};

template <class T>
concept CustomJson = requires(const T& c, T& m, const boost::json::value& v) {
  { TarnToJson(c) } -> std::convertible_to<boost::json::value>;
  { TarnFromJson(v, m) } -> std::same_as<Result<void>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
boost::json::value ToValue(const T& v);
template <class T>
Result<void> FromValue(const boost::json::value& jv, T& out);

// Whether a member counts as empty for kOmitEmpty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value) {
      return !v.has_value() || v->empty();  // a list with no elements, set or not
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (CustomJson<T> && requires { { v.empty() } -> std::same_as<bool>; }) {
    return v.empty();  // a custom list
  } else {
    return false;  // records, times and other custom types are never empty
  }
}

class ObjectWriter {
 public:
  explicit ObjectWriter(boost::json::object& obj) : obj_(obj) {}
  template <class T>
  void operator()(std::string_view key, const T& v, unsigned flags = kNone) {
    if ((flags & kOmitEmpty) && IsEmpty(v)) return;
    if constexpr (std::is_same_v<T, Time>) {
      if ((flags & kOmitZero) && IsZero(v)) return;
    }
    obj_[key] = ToValue(v);
  }

 private:
  boost::json::object& obj_;
};

class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& obj) : obj_(obj) {}
  template <class T>
  void operator()(std::string_view key, T& v, unsigned /*flags*/ = kNone) {
    if (error_) return;
    const boost::json::value* jv = Find(key);
    if (jv == nullptr) return;
    if (auto r = FromValue(*jv, v); !r) {
      error_ = Errorf("json: member \"{}\": {}", key, r.error());
    }
  }
  // The first member that could not be read, if any.
  const std::optional<Error>& Failure() const { return error_; }

 private:
  const boost::json::value* Find(std::string_view key) const;
  const boost::json::object& obj_;
  std::optional<Error> error_;
};

Error TypeError(const boost::json::value& jv, std::string_view want);
Result<void> ReadTime(const boost::json::value& jv, Time& out);

template <class T>
Result<void> ReadInteger(const boost::json::value& jv, T& out) {
  if (jv.is_int64()) {
    const int64_t i = jv.get_int64();
    if (std::in_range<T>(i)) {
      out = static_cast<T>(i);
      return {};
    }
  } else if (jv.is_uint64()) {
    const uint64_t u = jv.get_uint64();
    if (std::in_range<T>(u)) {
      out = static_cast<T>(u);
      return {};
    }
  }
  return Fail(TypeError(jv, "integer in range"));
}

template <class E>
boost::json::value ToArray(const std::vector<E>& v) {
  boost::json::array arr;
  arr.reserve(v.size());
  for (const auto& e : v) arr.push_back(ToValue(e));
  return arr;
}

template <class T>
boost::json::value ToValue(const T& v) {
  if constexpr (CustomJson<T>) {
    return TarnToJson(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(v.data(), v.size()));
  } else if constexpr (std::is_same_v<T, Time>) {
    return boost::json::value(FormatTime(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    return boost::json::value(static_cast<int64_t>(v.count()));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return boost::json::value(nullptr);
    if constexpr (IsVector<typename T::value_type>::value) {
      return ToArray(*v);  // set: written as [] even when empty
    } else {
      return ToValue(*v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return boost::json::value(nullptr);
    return ToArray(v);
  } else if constexpr (IsStringMap<T>::value) {
    boost::json::object obj;
    for (const auto& [k, e] : v) obj[k] = ToValue(e);
    return obj;
  } else if constexpr (Record<T>) {
    boost::json::object obj;
    ObjectWriter w(obj);
    T::JsonFields(v, w);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
Result<void> FromValue(const boost::json::value& jv, T& out) {
  if constexpr (CustomJson<T>) {
    return TarnFromJson(jv, out);
  } else {
    if (jv.is_null() && !IsOptional<T>::value) return {};  // null leaves the member as it is
    if constexpr (std::is_same_v<T, bool>) {
      if (!jv.is_bool()) return Fail(TypeError(jv, "bool"));
      out = jv.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(jv, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!jv.is_number()) return Fail(TypeError(jv, "number"));
      out = static_cast<T>(jv.to_number<double>());
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!jv.is_string()) return Fail(TypeError(jv, "string"));
      out.assign(jv.get_string().data(), jv.get_string().size());
      return {};
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(jv, out);
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t ns = 0;
      if (auto r = ReadInteger(jv, ns); !r) return r;
      out = Duration(ns);
      return {};
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      out = jv;
      return {};
    } else if constexpr (IsOptional<T>::value) {
      if (jv.is_null()) {
        out.reset();
        return {};
      }
      typename T::value_type inner{};
      if (auto r = FromValue(jv, inner); !r) return r;
      out = std::move(inner);
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!jv.is_array()) return Fail(TypeError(jv, "array"));
      T list;
      list.reserve(jv.get_array().size());
      for (const auto& e : jv.get_array()) {
        typename T::value_type item{};
        if (auto r = FromValue(e, item); !r) return r;
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (!jv.is_object()) return Fail(TypeError(jv, "object"));
      T map;
      for (const auto& kv : jv.get_object()) {
        typename T::mapped_type item{};
        if (auto r = FromValue(kv.value(), item); !r) return r;
        map.emplace(std::string(kv.key()), std::move(item));
      }
      out = std::move(map);
      return {};
    } else if constexpr (Record<T>) {
      if (!jv.is_object()) return Fail(TypeError(jv, "object"));
      ObjectReader r(jv.get_object());
      T::JsonFields(out, r);
      if (r.Failure()) return Fail(*r.Failure());
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

// ---- Writing text straight from the records, as Write(ToValue(v)) would, without building
// the value tree first (the tree's allocations were most of the cost of a large answer).

namespace text {

// Appends the JSON string for s; a value tree at the given depth.
void AppendString(std::string& out, std::string_view s, const WriteOptions& o);
void AppendValue(std::string& out, const boost::json::value& v, const WriteOptions& o, int depth);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
void AppendDouble(std::string& out, double v);
// A line break and the indentation of the level, when the options indent.
void AppendNewline(std::string& out, const WriteOptions& o, int level);

template <class T>
void Append(std::string& out, const T& v, const WriteOptions& o, int depth);

class ObjectTextWriter {
 public:
  ObjectTextWriter(std::string& out, const WriteOptions& o, int depth)
      : out_(out), o_(o), depth_(depth) {}
  template <class T>
  void operator()(std::string_view key, const T& v, unsigned flags = kNone) {
    if ((flags & kOmitEmpty) && IsEmpty(v)) return;
    if constexpr (std::is_same_v<T, Time>) {
      if ((flags & kOmitZero) && IsZero(v)) return;
    }
    Key(key);
    Append(out_, v, o_, depth_ + 1);
  }
  // Closes the object: "}" after the members, "{}" without any.
  void Finish();

 private:
  void Key(std::string_view key);

  std::string& out_;
  const WriteOptions& o_;
  const int depth_;
  bool first_ = true;
};

// A list's elements in brackets: a std::vector, or a value tree's array.
template <class List>
void AppendArray(std::string& out, const List& v, const WriteOptions& o, int depth) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    AppendNewline(out, o, depth + 1);
    Append(out, v[i], o, depth + 1);
  }
  if (!v.empty()) AppendNewline(out, o, depth);
  out += ']';
}

template <class T>
void Append(std::string& out, const T& v, const WriteOptions& o, int depth) {
  if constexpr (CustomJson<T>) {
    AppendValue(out, TarnToJson(v), o, depth);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v, o);
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendString(out, FormatTime(v), o);
  } else if constexpr (std::is_same_v<T, Duration>) {
    AppendInt(out, static_cast<int64_t>(v.count()));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    AppendValue(out, v, o, depth);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
    } else if constexpr (IsVector<typename T::value_type>::value) {
      AppendArray(out, *v, o, depth);  // set: written as [] even when empty
    } else {
      Append(out, *v, o, depth);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      out += "null";
    } else {
      AppendArray(out, v, o, depth);
    }
  } else if constexpr (IsStringMap<T>::value) {
    ObjectTextWriter w(out, o, depth);
    for (const auto& [k, e] : v) w(k, e);
    w.Finish();
  } else if constexpr (Record<T>) {
    ObjectTextWriter w(out, o, depth);
    T::JsonFields(v, w);
    w.Finish();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace text

// The text of a value.
template <class T>
std::string Encode(const T& v, const WriteOptions& opts = {}) {
  std::string out;
  text::Append(out, v, opts, 0);
  return out;
}

// Reads a value from text; members missing from the text keep their defaults.
template <class T>
Result<T> Decode(std::string_view text) {
  auto jv = Parse(text);
  if (!jv) return Fail(jv.error());
  T out{};
  if (auto r = FromValue(*jv, out); !r) return Fail(r.error());
  return out;
}

}  // namespace tarn::base::json
