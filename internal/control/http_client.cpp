#include "internal/control/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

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

// Collects the reply body up to its cap. Returning less than given makes curl stop reading,
// which is how the rest of an oversized body is left unread.
struct Sink {
  std::string* body;
  size_t max;
  bool capped = false;

  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    const size_t room = s->max - s->body->size();
    if (len > room) {
      s->body->append(data, room);
      s->capped = true;
      return 0;
    }
    s->body->append(data, len);
    return len;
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

// Sets up a reset easy handle for the call. The call, the sink, the error buffer and the
// header list must outlive the transfer.
void Configure(CURL* e, CURLSH* share, const HttpOptions& opts, const HttpCall& call, Sink& sink,
               char* errbuf, const HeaderList& headers) {
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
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
  bool finished = false;  // false: the context ended it, or the multi interface failed
  CURLMcode multi = CURLM_OK;
  CURLcode result = CURLE_OK;
};

// Runs the transfer until it ends or the context does; the context's end wakes the poll.
Outcome Run(const base::Context& ctx, CURLM* multi, CURL* e) {
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  const uint64_t wake_id = ctx.OnDone([waker] { waker->Wake(); });
  int running = 0;
  Outcome out;
  out.multi = curl_multi_perform(multi, &running);
  while (out.multi == CURLM_OK && running > 0 && !ctx.Done()) {
    out.multi = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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

}  // namespace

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

base::Result<HttpReply> HttpClient::Send(const base::Context& ctx, const HttpCall& call) const {
  const auto ended = [&] {
    return base::Fail(base::KindErrorf(ErrNetwork, "{} {}: {}", call.method, call.url, *ctx.Err()));
  };
  const auto fail = [&](std::string_view detail) {
    return base::Fail(
        base::Error(ErrNetwork, fmt::format("{} {}: {}", call.method, call.url, detail)));
  };
  if (ctx.Done()) return ended();

  HttpReply reply;
  Sink sink{&reply.body, call.max_reply};
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  for (const auto& [name, value] : call.headers) headers.Add(name + ": " + value);
  headers.Add("Expect:");  // no 100-continue round trip before the body

  std::unique_ptr<Handle> h = shared_->Take();
  Configure(h->easy, shared_->share, opts_, call, sink, errbuf, headers);
  const Outcome out = Run(ctx, h->multi, h->easy);
  long code = 0;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_reset(h->easy);  // drops the pointers into this call before the handle is reused
  shared_->Give(std::move(h));

  if (!out.finished) return ctx.Done() ? ended() : fail(curl_multi_strerror(out.multi));
  if (out.result != CURLE_OK && !(out.result == CURLE_WRITE_ERROR && sink.capped)) {
    return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(out.result));
  }
  reply.code = static_cast<int>(code);
  return reply;
}

}  // namespace tarn::control
