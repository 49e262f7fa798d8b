// Error values shared by every package: a text, an optional kind, an optional wrapped cause
// and an optional typed detail. Errors are immutable and cheap to copy; safe to share between
// threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tarn::base {

// A named class of errors that callers test for with Is(). Define one per condition as a
// constant with static storage: kinds are compared by address.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  explicit Error(std::string text);
  // An error of the kind, with the kind's own text.
  explicit Error(const ErrorKind& kind);
  Error(const ErrorKind& kind, std::string text);

  // The whole message, including the texts of the causes it wraps.
  const std::string& Text() const { return rep_->text; }
  const ErrorKind* Kind() const { return rep_->kind; }
  // The wrapped error, or null.
  const Error* Cause() const { return rep_->cause.get(); }

  // A copy of this error that wraps `cause` (its text is expected to be part of ours).
  Error WithCause(Error cause) const;
  // A copy of this error that carries a typed detail, found later with As<T>().
  template <class T>
  Error WithDetail(T detail) const {
    Error copy = *this;
    copy.Mutable().detail = std::move(detail);
    return copy;
  }
  // The detail of this error alone (not its causes), when it has type T.
  template <class T>
  const T* Detail() const {
    return std::any_cast<T>(&rep_->detail);
  }

 private:
  struct Rep {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  Rep& Mutable();
  std::shared_ptr<Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// Whether the error or any error it wraps is of the kind.
bool Is(const Error& err, const ErrorKind& kind);

// The first detail of type T along the error's chain, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = e->Detail<T>()) return d;
  }
  return nullptr;
}

namespace detail {
template <class T>
constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class... A>
const Error* FirstError(const A&... args) {
  const Error* found = nullptr;
  auto visit = [&found](const auto& a) {
    if constexpr (kIsError<decltype(a)>) {
      if (found == nullptr) found = &a;
    }
  };
  (visit(args), ...);
  return found;
}
}  // namespace detail

// Formats a message with fmt. The first Error among the arguments becomes the cause, so its
// text is part of the message and it stays matchable with Is() and As(), like "%w".
template <class... A>
Error Errorf(fmt::format_string<const A&...> format, const A&... args) {
  Error err(fmt::format(format, args...));
  if (const Error* cause = detail::FirstError(args...)) return err.WithCause(*cause);
  return err;
}

// Like Errorf, and the new error is of `kind`.
template <class... A>
Error KindErrorf(const ErrorKind& kind, fmt::format_string<const A&...> format, const A&... args) {
  Error err(kind, fmt::format(format, args...));
  if (const Error* cause = detail::FirstError(args...)) return err.WithCause(*cause);
  return err;
}

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Runs fn and turns any exception it throws into an Error that starts with `what`.
template <class F>
auto Catch(std::string_view what, F&& fn) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("{}: {}", what, e.what())));
  }
}

}  // namespace tarn::base

template <>
struct fmt::formatter<tarn::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarn::base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
