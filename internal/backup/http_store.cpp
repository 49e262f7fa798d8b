/*
 * Turns store operations into HTTP requests and their answers into values or errors. Operations on
 * one source build a URL under /b/{source} and go through Do, while Info and ListSources ask about
 * the node and call the client directly. Both ways end in Answer, which sorts the statuses, and
 * DecodeAs then reads the JSON where a record is expected. Beyond its base, source and client a
 * store holds no state, so calls do not depend on each other here.
 */
#include "internal/backup/http_store.h"

#include <algorithm>

#include "internal/base/json.h"

namespace tarn::backup {
namespace {

constexpr size_t kRawIDSize = 32;

// The paths added later begin with a slash, so one left here would double it.
std::string TrimSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

std::string_view AsText(const base::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The answer of any status outside the error values and 2xx.
base::Error StatusError(std::string_view method, const std::string& url, const HTTPReply& reply) {
  boost::system::error_code ec;
  // With an error code the parser does not throw on a body that is not JSON, such as a proxy's
  // HTML page; the text then falls back to the method, the URL and the status.
  const auto v = boost::json::parse(AsText(reply.body), ec);
  if (!ec && v.is_object()) {
    if (const auto* text = v.as_object().if_contains("error");
        text != nullptr && text->is_string() && !text->as_string().empty()) {
      return base::Errorf("backup store: {}", std::string_view(text->as_string()));
    }
  }
  return base::Errorf("backup store: {} {}: {}", method, url, reply.status);
}

// The four statuses with error values of their own return them without the prefix, so callers can
// test for them. A failed exchange is wrapped by StoreError, through which base::Is still finds
// kinds such as ErrNoAnswer.
base::Result<base::Bytes> Answer(std::string_view method, const std::string& url,
                                 base::Result<HTTPReply> reply) {
  if (!reply) return base::Fail(StoreError(reply.error()));
  switch (reply->status) {
    case 404:
      return base::Fail(base::Error(ErrNotFound));
    case 423:
      return base::Fail(base::Error(ErrLocked));
    case 409:
      return base::Fail(base::Error(ErrExists));
    case kStatusChunksMissing:
      return base::Fail(base::Error(ErrChunksMissing));
    default:
      if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
      return base::Fail(StatusError(method, url, *reply));
  }
}

// A reply read as the protocol's record; one that is not says so, rather than what the
// decoder missed in it.
template <class T>
base::Result<T> DecodeAs(const base::Result<base::Bytes>& body) {
  // A failed exchange or a refusal passes through as it is; the text about another protocol is for
  // bodies that came with a 2xx status.
  if (!body) return base::Fail(body.error());
  auto decoded = base::json::Decode<T>(AsText(*body));
  if (!decoded) {
    return base::Fail(base::Errorf(
        "backup store: it answered something other than the store protocol ({})",
        decoded.error()));
  }
  return decoded;
}

}  // namespace

base::Error StoreError(const base::Error& cause) { return base::Errorf("backup store: {}", cause); }

HTTPStore::HTTPStore(std::string base, uint32_t source, std::shared_ptr<HTTPClient> client)
    : base_(TrimSlashes(std::move(base))), source_(source), client_(std::move(client)) {}

// Source 17 and the path /missing give base_ followed by /b/17/missing. The path has to bring its
// own leading slash.
std::string HTTPStore::Url(std::string_view path) const {
  return base_ + "/b/" + std::to_string(source_) + std::string(path);
}

base::Result<base::Bytes> HTTPStore::Do(const base::Context& ctx, std::string_view method,
                                        const std::string& url, base::ByteView body,
                                        const HTTPHeaders& headers) {
  return Answer(method, url, client_->Do(ctx, method, url, body, headers));
}

base::Result<void> HTTPStore::Send(const base::Context& ctx, std::string_view method,
                                   const std::string& url, base::ByteView body,
                                   const HTTPHeaders& headers) {
  if (auto r = Do(ctx, method, url, body, headers); !r) return base::Fail(r.error());
  return {};
}

base::Result<StoreInfo> HTTPStore::Info(const base::Context& ctx) {
  const std::string url = base_ + "/";
  return DecodeAs<StoreInfo>(Answer("GET", url, client_->Do(ctx, "GET", url, {})));
}

base::Result<void> HTTPStore::DeleteSnapshot(const base::Context& ctx, std::string_view name) {
  return Send(ctx, "DELETE", Url("/snapshots/" + std::string(name)), {});
}

base::Result<base::Bytes> HTTPStore::GetChunk(const base::Context& ctx, std::string_view id) {
  return Do(ctx, "GET", Url("/chunks/" + std::string(id)), {});
}

base::Result<base::Bytes> HTTPStore::GetSnapshot(const base::Context& ctx, std::string_view name) {
  return Do(ctx, "GET", Url("/snapshots/" + std::string(name)), {});
}

base::Result<std::vector<std::string>> HTTPStore::Missing(const base::Context& ctx,
                                                          const std::vector<std::string>& ids) {
  // Written by hand, so that the body is a JSON array whatever Encode makes of an empty list.
  const std::string body = ids.empty() ? "[]" : base::json::Encode(ids);
  return DecodeAs<std::vector<std::string>>(Do(ctx, "POST", Url("/missing"), base::AsBytes(body),
                                               {{"Content-Type", "application/json"}}));
}

// Sends one id a line with no newline after the last; an empty list makes an empty body, which
// names nothing to keep. On failure the counts stay at their defaults and err says why.
Pruned HTTPStore::Prune(const base::Context& ctx, const std::vector<std::string>& keep) {
  std::string body;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (i > 0) body += '\n';
    body += keep[i];
  }
  auto counts = DecodeAs<PruneAnswer>(
      Do(ctx, "POST", Url("/prune"), base::AsBytes(body), {{"Content-Type", "text/plain"}}));
  if (!counts) return Pruned{.err = counts.error()};
  return Pruned{.removed = counts->removed, .freed = counts->freed};
}

base::Result<void> HTTPStore::PutChunk(const base::Context& ctx, std::string_view id,
                                       base::ByteView blob) {
  return Send(ctx, "PUT", Url("/chunks/" + std::string(id)), blob,
              {{"Content-Type", "application/octet-stream"}});
}

base::Result<void> HTTPStore::PutRefs(const base::Context& ctx, std::string_view name,
                                      std::vector<Digest> ids) {
  // Sorting brings equal ids together for unique to drop: the same id twice goes out as 32 bytes,
  // not 64. The list is taken by value, so the caller's order stays.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Digests lie side by side without padding, so the vector's memory is the body itself; ids has
  // to live until Send returns.
  const base::ByteView raw(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * kRawIDSize);
  return Send(ctx, "PUT", Url("/refs/" + std::string(name)), raw,
              {{"Content-Type", "application/octet-stream"}});
}

base::Result<void> HTTPStore::PutSnapshot(const base::Context& ctx, std::string_view name,
                                          base::ByteView summary, base::ByteView manifest) {
  // Both parts travel in one request, so a manifest does not arrive without its summary. The
  // summary goes in a header, which cannot carry arbitrary bytes, hence the Base64.
  return Send(
      ctx, "PUT", Url("/snapshots/" + std::string(name)), manifest,
      {{"Content-Type", "application/octet-stream"}, {"X-TNX-Meta", base::Base64Encode(summary)}});
}

base::Result<void> HTTPStore::TakeOutDamaged(const base::Context& ctx, std::string_view id,
                                             std::string_view copy_digest) {
  // The digest says which copy is meant: a service that holds a different one answers 409, which
  // comes back as ErrExists.
  return Send(ctx, "DELETE", Url("/chunks/" + std::string(id)), {},
              {{"X-TNX-Damaged", std::string(copy_digest)}});
}

base::Result<std::vector<SnapshotBlob>> HTTPStore::Snapshots(const base::Context& ctx) {
  return DecodeAs<std::vector<SnapshotBlob>>(Do(ctx, "GET", Url("/snapshots"), {}));
}

base::Result<backup::Stats> HTTPStore::Stats(const base::Context& ctx) {
  return DecodeAs<backup::Stats>(Do(ctx, "GET", Url("/stats"), {}));
}

base::Result<std::vector<Source>> ListSources(const base::Context& ctx, HTTPClient& client,
                                              std::string base) {
  const std::string url = TrimSlashes(std::move(base)) + "/sources";
  return DecodeAs<std::vector<Source>>(Answer("GET", url, client.Do(ctx, "GET", url, {})));
}

}  // namespace tarn::backup
