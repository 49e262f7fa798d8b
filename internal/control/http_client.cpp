#include "internal/control/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "internal/base/strings.h"

namespace tarn::control {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer handle with its own connection cache. One thread uses it at a time; idle ones
// wait in the pool so that the next request can reuse their open connection.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

constexpr size_t kIdleHandles = 4;

// What one transfer collects: the final reply's headers and the body, kept up to its cap or
// handed to the call's sink. Returning less than given makes curl stop reading, which is how
// the rest of an oversized body is left unread and how a sink's error ends the transfer.
struct Sink {
  CURL* easy;
  HttpReply* reply;
  size_t max;
  HttpBodySink* stream;  // or null
  const std::function<base::Result<void>(const HttpConnection&)>* check;  // or null
  std::optional<base::Error> check_error;
  bool capped = false;
  bool head_given = false;
  std::optional<base::Error> stream_error;
  // The header time limit: armed when a request goes out, disarmed by the end of a final
  // reply's headers.
  std::chrono::steady_clock::time_point sent;
  bool awaiting_head = false;
  bool informational = false;  // the reply being read is a 1xx
  bool reply_began = false;    // a byte of a reply has come

  // Gives the sink the head once; false when it refused.
  bool GiveHead() {
    if (stream == nullptr || head_given) return true;
    head_given = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    reply->code = static_cast<int>(code);
    if (auto r = stream->Head(*reply); !r) {
      stream_error = r.error();
      return false;
    }
    return true;
  }

  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    if (s->stream != nullptr) {
      if (!s->GiveHead()) return 0;
      if (auto r = s->stream->Body(std::string_view(data, len)); !r) {
        s->stream_error = r.error();
        return 0;
      }
      return len;
    }
    std::string* body = &s->reply->body;
    const size_t room = s->max - body->size();
    if (len > room) {
      body->append(data, room);
      s->capped = true;
      return 0;
    }
    body->append(data, len);
    return len;
  }

  // One header line; a status line starts the headers of a new reply (after a redirect or
  // an informational answer) and the empty line ends them.
  static size_t Header(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    s->reply_began = true;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      s->reply->headers.clear();
      const size_t blank = line.find(' ');
      s->informational = blank != std::string_view::npos && line.substr(blank + 1, 1) == "1";
    } else if (line.empty()) {
      if (!s->informational) s->awaiting_head = false;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s->reply->headers.emplace_back(std::move(name),
                                     std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return len;
  }

  // Called right before each request goes out, redirected ones included.
  static int Prereq(void* self, char* remote_ip, char* local_ip, int remote_port,
                    int local_port) {
    auto* s = static_cast<Sink*>(self);
    if (s->check != nullptr && *s->check) {
      auto ok = (*s->check)({.local_ip = local_ip, .local_port = local_port,
                             .remote_ip = remote_ip, .remote_port = remote_port});
      if (!ok) {
        s->check_error = ok.error();
        return CURL_PREREQFUNC_ABORT;
      }
    }
    s->sent = std::chrono::steady_clock::now();
    s->awaiting_head = true;
    return CURL_PREREQFUNC_OK;
  }
};

// Lets the thread that ends a Context wake the transfer's poll, and no longer once the
// transfer is over.
struct Waker {
  std::mutex mu;
  CURLM* multi;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

long Millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Equal but for the case of ASCII letters.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsHttps(std::string_view url) { return SameLetters(url.substr(0, 6), "https:"); }

// Sets up a reset easy handle for the call. The call, the sink, the error buffer and the
// header list must outlive the transfer.
void Configure(CURL* e, CURLSH* share, const HttpOptions& opts, const HttpCall& call, Sink& sink,
               char* errbuf, const HeaderList& headers) {
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(opts.timeout));
  if (opts.connect_timeout > base::Duration::zero()) {
    const base::Duration setup =
        opts.connect_timeout + (IsHttps(call.url) ? opts.tls_timeout : base::Duration::zero());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(setup));
  }
  if (opts.keepalive > base::Duration::zero()) {
    const long secs = std::max(1L, Millis(opts.keepalive) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (opts.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (opts.ask_compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (opts.no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Sink::Header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Sink::Prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (call.method == "GET" && !call.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (call.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body || call.method == "POST") {  // a POST without a body sends Content-Length 0
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call.body ? call.body->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body ? call.body->c_str() : "");
  }
}

struct Outcome {
  bool finished = false;  // false: the context or a limit ended it, or the multi interface failed
  bool no_head = false;   // the reply's headers did not come in time
  CURLMcode multi = CURLM_OK;
  CURLcode result = CURLE_OK;
};

// Runs the transfer until it ends, the context does or the reply's headers are overdue; the
// context's end wakes the poll.
Outcome Run(const base::Context& ctx, CURLM* multi, CURL* e, const Sink& sink,
            base::Duration header_timeout) {
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  const uint64_t wake_id = ctx.OnDone([waker] { waker->Wake(); });
  int running = 0;
  Outcome out;
  const auto overdue = [&](std::chrono::milliseconds* wait) {
    *wait = std::chrono::milliseconds(1000);
    if (header_timeout <= base::Duration::zero() || !sink.awaiting_head) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        sink.sent + header_timeout - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    *wait = std::min(*wait, left);
    return false;
  };
  out.multi = curl_multi_perform(multi, &running);
  std::chrono::milliseconds wait{};
  while (out.multi == CURLM_OK && running > 0 && !ctx.Done()) {
    if (overdue(&wait)) {
      out.no_head = true;
      break;
    }
    out.multi = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (out.multi == CURLM_OK) out.multi = curl_multi_perform(multi, &running);
  }
  ctx.RemoveOnDone(wake_id);
  waker->Disarm();
  out.finished = running == 0;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) out.result = msg->data.result;
  }
  curl_multi_remove_handle(multi, e);
  return out;
}

// Why a finished transfer got no reply. The system's errno tells a refusal from other failed
// connections, and a reset or close counts as early only while no byte of a reply had come.
Unanswered Classify(CURLcode result, long os_errno, bool reply_began) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? Unanswered::kRefused : Unanswered::kUnreachable;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Unanswered::kNameUnknown;
    case CURLE_OPERATION_TIMEDOUT:
      return Unanswered::kTimedOut;
    case CURLE_GOT_NOTHING:
      return Unanswered::kClosedEarly;
    case CURLE_TOO_MANY_REDIRECTS:
      return Unanswered::kRedirectLoop;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return reply_began ? Unanswered::kBroken : Unanswered::kClosedEarly;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Unanswered::kInsecure;
    default:
      return Unanswered::kBroken;
  }
}

}  // namespace

std::string_view Describe(Unanswered why) {
  switch (why) {
    case Unanswered::kRefused:
      return "the connection was refused";
    case Unanswered::kUnreachable:
      return "the server could not be reached";
    case Unanswered::kNameUnknown:
      return "the server's name could not be found";
    case Unanswered::kClosedEarly:
      return "the connection closed before an answer came";
    case Unanswered::kTimedOut:
      return "no answer came in time";
    case Unanswered::kInsecure:
      return "a secure connection could not be set up";
    case Unanswered::kCancelled:
      return "the request was cancelled";
    case Unanswered::kRedirectLoop:
      return "the server only sent it on to other addresses, round and round";
    case Unanswered::kBroken:
      break;
  }
  return "the connection broke off";
}

std::optional<Unanswered> UnansweredOf(const base::Error& err) {
  if (!base::Is(err, ErrNetwork)) return std::nullopt;
  const Unanswered* why = base::As<Unanswered>(err);
  return why != nullptr ? std::optional(*why) : std::nullopt;
}

struct HttpClient::Shared {
  CURLSH* share = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Handle>> idle;

  Shared() {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    idle.clear();  // the handles must let go of the share before it goes
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kIdleHandles) idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::string_view HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameLetters(n, name)) return v;
  }
  return {};
}

base::Result<HttpReply> HttpClient::Send(const base::Context& ctx, const HttpCall& call) const {
  const auto ended = [&] {
    const Unanswered why =
        base::Is(*ctx.Err(), base::ErrDeadlineExceeded) ? Unanswered::kTimedOut : Unanswered::kCancelled;
    return base::Fail(
        base::KindErrorf(ErrNetwork, "{} {}: {}", call.method, call.url, *ctx.Err()).WithDetail(why));
  };
  const auto fail = [&](std::string_view detail, Unanswered why) {
    return base::Fail(base::Error(ErrNetwork, fmt::format("{} {}: {}", call.method, call.url, detail))
                          .WithDetail(why));
  };
  if (ctx.Done()) return ended();

  HttpReply reply;
  std::unique_ptr<Handle> h = shared_->Take();
  Sink sink{.easy = h->easy, .reply = &reply, .max = call.max_reply, .stream = call.sink,
            .check = &call.check_connection};
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  for (const auto& [name, value] : call.headers) headers.Add(name + ": " + value);
  headers.Add("Expect:");  // no 100-continue round trip before the body

  Configure(h->easy, shared_->share, opts_, call, sink, errbuf, headers);
  const Outcome out = Run(ctx, h->multi, h->easy, sink, opts_.header_timeout);
  long code = 0, os_errno = 0;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(h->easy, CURLINFO_OS_ERRNO, &os_errno);
  // An empty body never reached the sink: it gets the head now (a refusal is kept there).
  if (out.finished && out.result == CURLE_OK) (void)sink.GiveHead();
  curl_easy_reset(h->easy);  // drops the pointers into this call before the handle is reused
  shared_->Give(std::move(h));

  if (sink.stream_error) return base::Fail(*sink.stream_error);
  if (sink.check_error) return base::Fail(*sink.check_error);
  if (out.no_head) {
    return fail(fmt::format("no reply within {}", base::FormatDuration(opts_.header_timeout)),
                Unanswered::kTimedOut);
  }
  if (!out.finished) {
    return ctx.Done() ? ended() : fail(curl_multi_strerror(out.multi), Unanswered::kBroken);
  }
  if (out.result != CURLE_OK && !(out.result == CURLE_WRITE_ERROR && sink.capped)) {
    return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(out.result),
                Classify(out.result, os_errno, sink.reply_began));
  }
  reply.code = static_cast<int>(code);
  return reply;
}

}  // namespace tarn::control
