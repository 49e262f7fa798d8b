#include "internal/client/localapi/guard.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "internal/base/strings.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {
namespace {

// "host:port" or "[host]:port" into the host; none when the text has no port or its brackets
// and colons do not fit (the text is then a host on its own).
std::optional<std::string_view> HostOfHostPort(std::string_view hostport) {
  const size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t no_open_from = 0;
  size_t no_close_from = 0;
  if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != last_colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return host;
}

bool LoopbackAddress(std::string_view text) {
  auto addr = net::ParseAddr(text);
  return addr && addr->IsLoopback();
}

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The scheme of a URL ("http"), empty when the text does not start with one; none when it
// starts with a colon.
std::optional<std::string_view> SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return url.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

// Whether a URL's host part (with an optional port) is well formed: brackets closed, and the
// port, when there is one, all digits.
bool WellFormedHostPort(std::string_view host) {
  std::string_view after = host;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    after = host.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && Digits(after.substr(1));
  }
  const size_t colon = after.rfind(':');
  return colon == std::string_view::npos || Digits(after.substr(colon + 1));
}

// Media-type tokens: ASCII printable characters but blanks and separators.
bool TokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return false;
  }
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  return n;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A parameter's value, a token or a quoted text; none when neither.
std::optional<std::string_view> ConsumeValue(std::string_view& s) {
  if (s.starts_with('"')) {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        std::string_view value = s.substr(1, i - 1);
        s.remove_prefix(i + 1);
        return value;
      } else if (s[i] == '\r' || s[i] == '\n') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  const size_t n = TokenLength(s);
  if (n == 0) return std::nullopt;
  std::string_view value = s.substr(0, n);
  s.remove_prefix(n);
  return value;
}

}  // namespace

bool LoopbackHost(std::string_view h) {
  if (h.find('\0') != std::string_view::npos) return false;
  std::string_view host = HostOfHostPort(h).value_or(h);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) return false;
  return boost::algorithm::iequals(host, "localhost") || LoopbackAddress(host);
}

bool LoopbackOrigin(std::string_view o) {
  if (o.empty()) return true;
  if (HasControlByte(o)) return false;
  std::string_view rest = o.substr(0, o.find('#'));
  auto scheme = SchemeOf(rest);
  if (!scheme || !boost::algorithm::iequals(*scheme, "http")) return false;
  rest.remove_prefix(scheme->size() + 1);
  // Any query refuses the origin; a lone "?" at the end is an empty query, not a query.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 != rest.size()) return false;
    rest.remove_suffix(1);
  }
  if (!rest.starts_with("//")) return false;  // no host at all
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path != "" && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (!WellFormedHostPort(authority)) return false;
  return LoopbackHost(authority);
}

bool IsJSON(std::string_view t) {
  const std::string_view base = t.substr(0, t.find(';'));
  const std::string_view type = base::TrimSpace(base);
  // type "/" subtype, each a token, and nothing else.
  const size_t main_len = TokenLength(type);
  if (main_len == 0 || main_len >= type.size() || type[main_len] != '/') return false;
  const std::string_view subtype = type.substr(main_len + 1);
  if (subtype.empty() || TokenLength(subtype) != subtype.size()) return false;
  // Parameters: "; key=value" pairs, each key once; trailing semicolons are allowed.
  std::string_view params = t.substr(base.size());
  std::set<std::string> keys;
  while (true) {
    params = base::TrimSpace(params);
    if (params.empty()) break;
    if (params == ";") break;
    if (!params.starts_with(';')) return false;
    params = SkipBlanks(params.substr(1));
    const size_t key_len = TokenLength(params);
    if (key_len == 0) return false;
    std::string key(params.substr(0, key_len));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    params = SkipBlanks(params.substr(key_len));
    if (!params.starts_with('=')) return false;
    params = SkipBlanks(params.substr(1));
    if (!ConsumeValue(params)) return false;
    if (!keys.insert(std::move(key)).second) return false;
  }
  return boost::algorithm::iequals(type, "application/json");
}

ApiHandler NoCORS(ApiHandler next) {
  return NoCORS(std::move(next), SystemCallers(base::RealClock()));
}

ApiHandler NoCORS(ApiHandler next, FindCallerFn find) {
  return [next = std::move(next), find = std::move(find)](ApiCall& call) -> ApiReply {
    if (!LoopbackHost(call.Host()) || !LoopbackOrigin(call.Header("Origin"))) {
      return PlainText(403, "forbidden");
    }
    const std::string_view method = call.Method();
    if (method != "GET" && method != "HEAD" && !IsJSON(call.Header("Content-Type"))) {
      return PlainText(415, "requests must be JSON");
    }
    call.caller = find(call.Ends(), CallerLookup::kFresh);
    return next(call);
  };
}

}  // namespace tarn::client
