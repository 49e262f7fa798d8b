/*
 * Looks up request headers, joins body pieces and builds the JSON error replies. BearerToken reads
 * through Header, and BadJson goes through ErrorReply.
 */
#include "internal/httpserve/http.h"

#include <fmt/format.h>

#include <boost/algorithm/string/predicate.hpp>

namespace tarn::httpserve {

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into `headers`, so it lasts only while they stay unchanged.
    if (boost::algorithm::iequals(k, name)) return v;
  }
  return {};
}

std::string_view HttpRequest::BearerToken() const {
  std::string_view auth = Header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme matches in any case, and its space is part of it: "bearer  abc " gives "abc", while
  // "Bearer " alone is too short and gives an empty view.
  if (auth.size() <= kScheme.size() || !boost::algorithm::istarts_with(auth, kScheme)) return {};
  auth.remove_prefix(kScheme.size());
  while (!auth.empty() && auth.front() == ' ') auth.remove_prefix(1);
  while (!auth.empty() && auth.back() == ' ') auth.remove_suffix(1);
  return auth;
}

size_t BodyPieces::Size() const {
  size_t size = 0;
  for (const std::string_view p : pieces) size += p.size();
  return size;
}

std::string BodyPieces::Join() const {
  std::string out;
  // Sizes the string once, so that appending the pieces does not reallocate.
  out.reserve(Size());
  for (const std::string_view p : pieces) out += p;
  return out;
}

namespace {

struct ErrorText {
  std::string error;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("error", self.error);
  }
};

}  // namespace

HttpResponse ErrorReply(int status, std::string text) {
  return JsonResponse(ErrorText{.error = std::move(text)}, status);
}

HttpResponse BadJson(const base::Error& err) {
  return ErrorReply(400, fmt::format("invalid JSON: {}", err.Text()));
}

}  // namespace tarn::httpserve
