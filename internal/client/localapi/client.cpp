#include "internal/client/localapi/client.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/client/errors.h"
#include "internal/net/ip_addr.h"
#include "internal/platform/account.h"
#include "internal/platform/socket_owner.h"

namespace tarn::client {
namespace {

// The text of an error record, when the body is a JSON object with a non-empty "error" text.
std::optional<std::string> ErrorText(std::string_view body) {
  auto value = base::json::Parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::value* error = value->as_object().if_contains("error");
  if (error == nullptr || !error->is_string() || error->as_string().empty()) return std::nullopt;
  return std::string(error->as_string());
}

// Whether the connection's other end is the service: a program of the administrator or of
// this program's own account (a service started from this user's command line).
base::Result<void> IsTheService(const control::HttpConnection& c) {
  auto local = net::ParseAddr(c.local_ip);
  auto remote = net::ParseAddr(c.remote_ip);
  if (!local || !remote) return base::Fail(base::Error(ErrNotTheService));
  auto owner = platform::PeerAccount({*local, static_cast<uint16_t>(c.local_port)},
                                     {*remote, static_cast<uint16_t>(c.remote_port)});
  if (!owner) {
    return base::Fail(base::KindErrorf(ErrNotTheService, "local API: {}", owner.error()));
  }
  if (!platform::MayBeTheService(*owner)) return base::Fail(base::Error(ErrNotTheService));
  return {};
}

// A request that no service answered, in the system's words rather than the HTTP client's;
// what became of it stays as the error's detail (control::Unanswered).
base::Error NoServiceError(const std::string& addr, const base::Error& err) {
  using control::Unanswered;
  const Unanswered why = control::UnansweredOf(err).value_or(Unanswered::kBroken);
  std::string text;
  switch (why) {
    case Unanswered::kRefused:
      text = fmt::format("nothing answers at {}", addr);
      break;
    case Unanswered::kClosedEarly:
      text = fmt::format("the service at {} closed the connection before it answered", addr);
      break;
    case Unanswered::kTimedOut:
      text = fmt::format("the service at {} did not answer within {}", addr,
                         base::FormatDuration(kLocalCallLimit));
      break;
    case Unanswered::kBroken:
      text = fmt::format("the service at {} broke off its answer", addr);
      break;
    default:
      text = fmt::format("the service at {} cannot be reached: {}", addr, control::Describe(why));
  }
  return base::Error(ErrNoService, std::move(text)).WithDetail(why);
}

// A failure with the status code as its detail.
base::Error Answered(std::string text, int code) {
  return base::Error(std::move(text)).WithDetail(ApiStatus{code});
}

}  // namespace

bool MetAServiceGoingAway(const base::Error& err) {
  if (const auto* status = base::As<ApiStatus>(err)) {
    return status->code == 503 && err.Text() == ErrStopped.text;
  }
  const auto* why = base::As<control::Unanswered>(err);
  return base::Is(err, ErrNoService) && why != nullptr && *why == control::Unanswered::kClosedEarly;
}

Local::Local(std::string addr)
    : addr_(addr.empty() ? std::string(kDefaultLocalAPI) : std::move(addr)),
      http_(std::make_shared<control::HttpClient>(
          control::HttpOptions{.timeout = kLocalCallLimit, .no_proxy = true})) {}

base::Result<std::string> Local::Send(std::string_view method, std::string_view path,
                                      std::optional<std::string> body) const {
  // Only the client's own limit ends a request: none of its callers cancel one.
  auto reply = http_->Send(base::Context::Background(),
                           {.method = std::string(method),
                            .url = fmt::format("http://{}{}", addr_, path),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = std::move(body),
                            .max_reply = kLocalReplyLimit,
                            .check_connection = IsTheService});
  if (!reply) {
    if (base::Is(reply.error(), ErrNotTheService)) return base::Fail(reply.error());
    return base::Fail(NoServiceError(addr_, reply.error()));
  }
  if (reply->code >= 200 && reply->code <= 299) return std::move(reply->body);
  if (auto text = ErrorText(reply->body)) return base::Fail(Answered(std::move(*text), reply->code));
  return base::Fail(Answered(fmt::format("local API {}: {}", path, reply->code), reply->code));
}

base::Result<std::string> Local::Stacks() const {
  // Not through the error records: a failed status is only its code, whatever the body says.
  auto reply = http_->Send(base::Context::Background(),
                           {.method = "GET",
                            .url = fmt::format("http://{}/debug/stacks", addr_),
                            .max_reply = kStacksLimit,
                            .check_connection = IsTheService});
  if (!reply) {
    if (base::Is(reply.error(), ErrNotTheService)) return base::Fail(reply.error());
    return base::Fail(NoServiceError(addr_, reply.error()));
  }
  if (reply->code != 200) {
    return base::Fail(Answered(fmt::format("local API /debug/stacks: {}", reply->code),
                               reply->code));
  }
  return std::move(reply->body);
}

namespace {

// The reply of GET /backup/snapshots.
struct SnapshotList {
  std::vector<backup::Snapshot> snapshots;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("snapshots", self.snapshots);
  }
};

// A query value with everything but the unreserved characters percent-encoded.
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The replies of GET /backup/sources and /backup/browse.
struct SourceList {
  std::vector<SourceView> sources;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("sources", self.sources);
  }
};
struct EntryList {
  std::vector<EntryView> entries;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("entries", self.entries);
  }
};

// A request whose reply is a record.
template <class Reply, class Request = std::nullptr_t>
base::Result<Reply> Ask(const Local& local, std::string_view method, std::string_view path,
                        const Request* request = nullptr) {
  Reply reply{};
  if (auto r = local.Call(method, path, request, &reply); !r) return base::Fail(r.error());
  return reply;
}

// A POST whose reply is not read.
template <class Request = std::nullptr_t>
base::Result<void> Tell(const Local& local, std::string_view path,
                        const Request* request = nullptr) {
  return local.Call(std::string_view("POST"), path, request);
}

}  // namespace

base::Result<client::Status> Local::Status() const {
  client::Status reply;
  const std::nullptr_t* no_body = nullptr;
  if (auto r = Call("GET", "/status", no_body, &reply); !r) return base::Fail(r.error());
  return reply;
}

base::Result<client::Status> Local::Login(std::string server_url, std::string email,
                                          std::string password, std::string device_name) const {
  const LoginRequest request{.server_url = std::move(server_url),
                             .email = std::move(email),
                             .password = std::move(password),
                             .device_name = std::move(device_name)};
  client::Status reply;
  if (auto r = Call("POST", "/login", &request, &reply); !r) return base::Fail(r.error());
  return reply;
}

base::Result<void> Local::Logout() const { return Tell(*this, "/logout"); }
base::Result<void> Local::Up() const { return Tell(*this, "/up"); }
base::Result<void> Local::Down() const { return Tell(*this, "/down"); }

base::Result<std::vector<control::Exit>> Local::Exits() const {
  auto list = Ask<control::ExitList>(*this, "GET", "/exits");
  if (!list) return base::Fail(list.error());
  return std::move(list->exits);
}

base::Result<client::Status> Local::SetExit(int64_t id, std::string country_code,
                                            std::string city) const {
  const control::Exit request{.id = id, .country_code = std::move(country_code),
                              .city = std::move(city)};
  return Ask<client::Status>(*this, "POST", "/exit", &request);
}

base::Result<client::Status> Local::SetVia(uint32_t node_id) const {
  const ViaRequest request{.id = node_id};
  return Ask<client::Status>(*this, "POST", "/via", &request);
}

base::Result<void> Local::SetShare(bool on) const {
  const SwitchRequest request{.enabled = on};
  return Tell(*this, "/share", &request);
}

base::Result<void> Local::Rename(std::string name) const {
  const NameRequest request{.name = std::move(name)};
  return Tell(*this, "/rename", &request);
}

base::Result<UpdateStatus> Local::Update() const { return Ask<UpdateStatus>(*this, "GET", "/update"); }
base::Result<UpdateStatus> Local::CheckUpdate() const {
  return Ask<UpdateStatus>(*this, "POST", "/update/check");
}
base::Result<void> Local::InstallUpdate() const { return Tell(*this, "/update/install"); }

base::Result<void> Local::SetAutoUpdate(bool on) const {
  const AutoRequest request{.automatic = on};
  return Tell(*this, "/update/auto", &request);
}

base::Result<void> Local::SetRemote(bool on) const {
  const SwitchRequest request{.enabled = on};
  return Tell(*this, "/remote", &request);
}

base::Result<void> Local::NewRemotePIN() const { return Tell(*this, "/remote/pin"); }

base::Result<void> Local::SetUnattended(std::string device, bool on) const {
  const UnattendedRequest request{.device = std::move(device), .enabled = on};
  return Tell(*this, "/remote/unattended", &request);
}

base::Result<void> Local::RegisterAgent(int64_t port, std::string token) const {
  const AgentRegistration request{.port = port, .token = std::move(token)};
  return Tell(*this, "/remote/agent", &request);
}

base::Result<BackupView> Local::Backup() const { return Ask<BackupView>(*this, "GET", "/backup"); }
base::Result<BackupView> Local::SetBackup(const BackupRequest& request) const {
  return Ask<BackupView>(*this, "POST", "/backup/settings", &request);
}
base::Result<BackupView> Local::SetBackupStore(const StoreSettings& request) const {
  return Ask<BackupView>(*this, "POST", "/backup/store", &request);
}

base::Result<std::vector<SourceView>> Local::BackupSources() const {
  auto list = Ask<SourceList>(*this, "GET", "/backup/sources");
  if (!list) return base::Fail(list.error());
  return std::move(list->sources);
}

base::Result<std::vector<EntryView>> Local::BackupBrowse(uint32_t source,
                                                         std::string_view snapshot,
                                                         std::string_view dir) const {
  auto list = Ask<EntryList>(*this, "GET",
                             fmt::format("/backup/browse?source={}&snapshot={}&dir={}", source,
                                         QueryEscape(snapshot), QueryEscape(dir)));
  if (!list) return base::Fail(list.error());
  return std::move(list->entries);
}

base::Result<void> Local::BackupNow() const { return Tell(*this, "/backup/run"); }
base::Result<void> Local::BackupRestore(const RestoreRequest& request) const {
  return Tell(*this, "/backup/restore", &request);
}

base::Result<std::vector<backup::Snapshot>> Local::BackupSnapshots(uint32_t source) const {
  auto list = Ask<SnapshotList>(*this, "GET", fmt::format("/backup/snapshots?source={}", source));
  if (!list) return base::Fail(list.error());
  return std::move(list->snapshots);
}

base::Result<void> Local::BackupCancel() const { return Tell(*this, "/backup/cancel"); }
base::Result<void> Local::AckBackupAlert() const { return Tell(*this, "/backup/alert/ack"); }

base::Result<void> Local::SetAntivirusAuto(bool on) const {
  const AutoRequest request{.automatic = on};
  return Tell(*this, "/antivirus/auto", &request);
}

base::Result<void> Local::Stop() const { return Tell(*this, "/stop"); }

base::Result<client::Status> FetchStatus(std::string addr) { return Local(std::move(addr)).Status(); }

}  // namespace tarn::client
