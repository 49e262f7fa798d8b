// The store on another node: a Store for one source device, spoken over the store protocol
// to that node's store service. The protocol's statuses come back as the Store's error values
// (404 ErrNotFound, 409 ErrExists, 423 ErrLocked, 424 ErrChunksMissing); every other failure reads
// "backup store: ...". A run, a retention pass and a restore use it exactly like a folder store.
//
// Never changed after it is made; its operations may run on many threads at once (the upload
// workers ask and store side by side), sharing the HTTP client's connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/http_client.h"
#include "internal/backup/server.h"
#include "internal/backup/store.h"

namespace tarn::backup {

class HTTPStore final : public Store, public RefsStore, public RepairingStore {
 public:
  // `base` is the service's URL, such as "http://100.64.0.7:41822"; trailing "/" are dropped.
  HTTPStore(std::string base, uint32_t source, std::shared_ptr<HTTPClient> client);

  const std::string& Base() const { return base_; }
  uint32_t SourceID() const { return source_; }

  // The node's StoreInfo.
  base::Result<StoreInfo> Info(const base::Context& ctx);

  base::Result<void> DeleteSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<base::Bytes> GetChunk(const base::Context& ctx, std::string_view id) override;
  base::Result<base::Bytes> GetSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override;
  Pruned Prune(const base::Context& ctx, const std::vector<std::string>& keep) override;
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view id,
                              base::ByteView blob) override;
  base::Result<void> PutSnapshot(const base::Context& ctx, std::string_view name,
                                 base::ByteView summary, base::ByteView manifest) override;
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) override;
  // The node's counts for this source (GET /b/{src}/stats).
  base::Result<backup::Stats> Stats(const base::Context& ctx) override;
  base::Result<void> PutRefs(const base::Context& ctx, std::string_view name,
                             std::vector<Digest> ids) override;
  // DELETE of the chunk, naming the copy in X-TNX-Damaged.
  base::Result<void> TakeOutDamaged(const base::Context& ctx, std::string_view id,
                                    std::string_view copy_digest) override;

 private:
  std::string Url(std::string_view path) const;
  base::Result<base::Bytes> Do(const base::Context& ctx, std::string_view method,
                               const std::string& url, base::ByteView body,
                               const HTTPHeaders& headers = {});
  // An exchange whose answer has no body to read.
  base::Result<void> Send(const base::Context& ctx, std::string_view method, const std::string& url,
                          base::ByteView body, const HTTPHeaders& headers = {});

  std::string base_;
  uint32_t source_;
  std::shared_ptr<HTTPClient> client_;
};

inline std::shared_ptr<HTTPStore> NewHTTPStore(std::string base, uint32_t source,
                                               std::shared_ptr<HTTPClient> client) {
  return std::make_shared<HTTPStore>(std::move(base), source, std::move(client));
}

// The devices whose backups the node at `base` keeps.
base::Result<std::vector<Source>> ListSources(const base::Context& ctx, HTTPClient& client,
                                              std::string base);

// The text of a failed exchange: the cause after "backup store: ".
base::Error StoreError(const base::Error& cause);

}  // namespace tarn::backup
