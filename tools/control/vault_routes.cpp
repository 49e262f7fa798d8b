#include "tools/control/vault_routes.h"

#include <boost/algorithm/string/predicate.hpp>
#include <charconv>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "tools/control/control_service.h"
#include "tools/control/proof_tries.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

bool IsPort(std::string_view s) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && port <= 65535;
}

// 127.0.0.0/8 in dotted decimal.
bool IsLoopbackIPv4(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = host.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    const std::string_view digits = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size() || value > 255 || (part == 0 && value != 127)) {
      return false;
    }
    host.remove_prefix(part < 3 ? dot + 1 : host.size());
  }
  return true;
}

// The host of "host[:port]" or "[v6][:port]", or empty when the text is not of that form.
std::string_view HostOf(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return {};
  return host;
}

// The "host[:port]" of an http or https origin, or empty when it is no such origin.
std::string_view AuthorityOf(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!boost::algorithm::istarts_with(origin, scheme)) continue;
    const std::string_view rest = origin.substr(scheme.size());
    if (rest.find_first_of("/?#@\\ ") != std::string_view::npos || HostOf(rest).empty()) return {};
    return rest;
  }
  return {};
}

void AddCorsHeaders(const HttpRequest& req, HttpResponse& res) {
  res.headers.emplace_back("Cache-Control", "no-store");
  res.headers.emplace_back("Vary", "Origin");
  if (const std::string_view origin = req.Header("origin"); !origin.empty()) {
    res.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  }
}

std::optional<HttpResponse> ForeignOrigin(const HttpRequest& req) {
  const std::string_view origin = req.Header("origin");
  if (origin.empty() || VaultOriginAllowed(origin, req.Header("host"))) return std::nullopt;
  return ErrorReply(403, "this origin may not use the vault service");
}

// Refuses foreign origins before the handler runs, so that a page elsewhere cannot make the
// service act even where the browser would hide the answer from it.
Handler Guarded(std::function<HttpResponse(HttpRequest&)> fn) {
  return [fn = std::move(fn)](HttpRequest& req) {
    if (auto refused = ForeignOrigin(req)) return *refused;
    HttpResponse res = fn(req);
    AddCorsHeaders(req, res);
    return res;
  };
}

// What a vault route takes: a body up to its limit, from an allowed origin and, for the
// routes of an open vault, with the token of a session; checked before the body is read.
RouteLimits Limits(std::shared_ptr<VaultStore> store, size_t max_body, bool session,
                   base::LogFn log) {
  return RouteLimits{
      .max_body = max_body,
      .check = [store = std::move(store), session,
                log = std::move(log)](const HttpRequest& req) -> std::optional<HttpResponse> {
        if (auto refused = ForeignOrigin(req)) return refused;
        if (!session) return std::nullopt;
        auto open = store->CheckSession(req.BearerToken());
        if (open) return std::nullopt;
        HttpResponse res = Answer(base::Fail(open.error()), log);
        AddCorsHeaders(req, res);
        return res;
      },
  };
}

// Requests that carry a few short texts, read before anything is known of their sender.
constexpr size_t kMaxLoginBody = 16 << 10;
// One sealed entry with its kind and revision.
constexpr size_t kMaxItemBody = kVaultMaxSealedText + (16 << 10);
// An import of many entries as a password manager exports them.
constexpr size_t kMaxImportBody = 16 << 20;

HttpResponse Preflight(HttpRequest&) {
  HttpResponse res{.status = 204, .content_type = ""};
  res.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Max-Age", "600"}};
  return res;
}

template <class T>
HttpResponse Reply(const base::Result<T>& result, const base::LogFn& log) {
  if (!result) return Answer(base::Fail(result.error()), log);
  if constexpr (std::is_void_v<T>) {
    return HttpResponse{.body = "{}"};
  } else {
    return JsonResponse(*result);
  }
}

// A handler that decodes the body as Req and answers what fn(request, body) returns.
template <class Req, class F>
Handler WithBody(const base::LogFn& log, F fn) {
  return Guarded([log, fn = std::move(fn)](HttpRequest& req) {
    auto body = DecodeBody<Req>(req);
    if (!body) return BadJson(body.error());
    return Reply(fn(req, *body), log);
  });
}

// A handler like WithBody's whose request tries a secret of the account that account_of
// names: bounded by ProofTries, a refusal with 401 or 403 counting as a wrong try.
template <class Req, class AccountOf, class F>
Handler Tried(const base::LogFn& log, std::shared_ptr<ProofTries> tries, AccountOf account_of,
              F fn) {
  return Guarded([log, tries = std::move(tries), account_of = std::move(account_of),
                  fn = std::move(fn)](HttpRequest& req) {
    auto body = DecodeBody<Req>(req);
    if (!body) return BadJson(body.error());
    const std::string account = account_of(req, *body);
    if (auto refused = tries->Take(account, req.remote_ip)) return *refused;
    HttpResponse res = Reply(fn(req, *body), log);
    tries->Settle(account, req.remote_ip, res.status == 401 || res.status == 403);
    return res;
  });
}

// The account of a request that names it by its e-mail.
constexpr auto kByEmail = [](const HttpRequest&, const auto& body) {
  return "email:" + NormalizeEmail(body.email);
};
// The account of an open session's request: its session, whose account the store knows,
// by the token's hash, so that the bound keeps no token.
constexpr auto kBySession = [](const HttpRequest& req, const auto&) {
  return "session:" + TokenHash(req.BearerToken());
};

}  // namespace

bool VaultOriginAllowed(std::string_view origin, std::string_view host) {
  const std::string_view authority = AuthorityOf(origin);
  if (authority.empty()) return false;
  const std::string_view origin_host = HostOf(authority);
  return boost::algorithm::iequals(origin_host, "localhost") ||
         boost::algorithm::iequals(origin_host, "[::1]") || IsLoopbackIPv4(origin_host) ||
         boost::algorithm::iequals(authority, host);
}

void AddVaultRoutes(Router& routes, std::shared_ptr<VaultStore> store, base::LogFn log,
                    base::Clock& clock) {
  auto tries = std::make_shared<ProofTries>(clock);
  const auto route = [&](std::string method, std::string_view path, size_t max_body, bool session,
                         Handler h) {
    routes.Add(std::move(method), std::string(kVaultPrefix) + std::string(path), std::move(h),
               Limits(store, max_body, session, log));
  };
  constexpr bool kAnyone = false;
  constexpr bool kSession = true;
  // Every handler holds the store, so it lives as long as the route table.
  route("OPTIONS", "/{path...}", kDefaultMaxBody, kAnyone, Guarded(Preflight));
  route("POST", "/prelogin", kMaxLoginBody, kAnyone,
        WithBody<VaultEmailRequest>(log, [store](auto&, const auto& b) {
          return base::Result<VaultPrelogin>(store->Prelogin(b));
        }));
  route(
      "POST", "/login", kMaxLoginBody, kAnyone,
      Tried<VaultLoginRequest>(log, tries, kByEmail,
                               [store](auto&, const auto& b) { return store->Login(b); }));
  route(
      "POST", "/setup", kDefaultMaxBody, kAnyone,
      Tried<VaultSetupRequest>(log, tries, kByEmail,
                               [store](auto&, const auto& b) { return store->Setup(b); }));
  route("POST", "/recover", kMaxLoginBody, kAnyone,
        Tried<VaultRecoverRequest>(log, tries, kByEmail,
                                   [store](auto&, const auto& b) { return store->Recover(b); }));
  route("POST", "/recover/finish", kDefaultMaxBody, kAnyone,
        Tried<VaultRecoverFinishRequest>(
            log, tries, kByEmail,
            [store](auto&, const auto& b) { return store->FinishRecovery(b); }));
  route("POST", "/start-over", kMaxLoginBody, kAnyone,
        Tried<VaultStartOverRequest>(
            log, tries, kByEmail, [store](auto&, const auto& b) { return store->StartOver(b); }));
  route("POST", "/logout", kDefaultMaxBody, kAnyone, Guarded([store](HttpRequest& req) {
          store->Logout(req.BearerToken());
          return HttpResponse{.body = "{}"};
        }));
  route("GET", "/sync", kDefaultMaxBody, kSession, Guarded([store, log](HttpRequest& req) {
          return Reply(store->Sync(req.BearerToken()), log);
        }));
  route("POST", "/items", kMaxItemBody, kSession,
        WithBody<VaultNewItem>(log, [store](HttpRequest& req, const auto& b) {
          return store->Add(req.BearerToken(), b);
        }));
  route("PUT", "/items/{id}", kMaxItemBody, kSession,
        WithBody<VaultItemUpdate>(log, [store](HttpRequest& req, const auto& b) {
          return store->Update(req.BearerToken(), req.params["id"], b);
        }));
  route("DELETE", "/items/{id}", kDefaultMaxBody, kSession, Guarded([store, log](HttpRequest& req) {
          return Reply(store->Remove(req.BearerToken(), req.params["id"]), log);
        }));
  route("POST", "/import", kMaxImportBody, kSession,
        WithBody<VaultImportRequest>(log, [store](HttpRequest& req, const auto& b) {
          return store->Import(req.BearerToken(), b);
        }));
  route("POST", "/password", kDefaultMaxBody, kSession,
        Tried<VaultPasswordRequest>(log, tries, kBySession,
                                    [store](HttpRequest& req, const auto& b) {
                                      return store->ChangePassword(req.BearerToken(), b);
                                    }));
  route("POST", "/recovery-code", kDefaultMaxBody, kSession,
        Tried<VaultRecoveryCodeRequest>(log, tries, kBySession,
                                        [store](HttpRequest& req, const auto& b) {
                                          return store->NewRecoveryCode(req.BearerToken(), b);
                                        }));
}

}  // namespace tarn::controlserver
