// A store for tests that forwards to a folder store and lets a test step in before any
// operation: to fail it, to cancel a run in the middle, or to count calls.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "internal/backup/dir_store.h"

namespace tarn::backup {

class HookedStore final : public Store, public RefsStore {
 public:
  explicit HookedStore(std::string root) : inner_({.root = std::move(root)}) {}

  // Called with the operation's name ("PutChunk", ...) before it runs; an error it returns
  // is the operation's answer.
  std::function<std::optional<base::Error>(std::string_view op)> before;
  // Changes what Missing answers: a store that claims chunks it lacks, or answers for others.
  std::function<void(std::vector<std::string>& missing)> answer_missing;
  // A store that answers chunk uploads without keeping them, and has no refs to check a
  // commit by (as a store of the earlier protocol).
  bool drops_chunks = false;
  DirStore& Inner() { return inner_; }

  base::Result<void> DeleteSnapshot(const base::Context& ctx, std::string_view name) override {
    if (auto e = Hook("DeleteSnapshot")) return base::Fail(*e);
    return inner_.DeleteSnapshot(ctx, name);
  }
  base::Result<base::Bytes> GetChunk(const base::Context& ctx, std::string_view id) override {
    if (auto e = Hook("GetChunk")) return base::Fail(*e);
    return inner_.GetChunk(ctx, id);
  }
  base::Result<base::Bytes> GetSnapshot(const base::Context& ctx, std::string_view name) override {
    if (auto e = Hook("GetSnapshot")) return base::Fail(*e);
    return inner_.GetSnapshot(ctx, name);
  }
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override {
    if (auto e = Hook("Missing")) return base::Fail(*e);
    auto missing = inner_.Missing(ctx, ids);
    if (missing && answer_missing) answer_missing(*missing);
    return missing;
  }
  Pruned Prune(const base::Context& ctx, const std::vector<std::string>& keep) override {
    if (auto e = Hook("Prune")) return Pruned{.err = *e};
    return inner_.Prune(ctx, keep);
  }
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view id,
                              base::ByteView blob) override {
    if (auto e = Hook("PutChunk")) return base::Fail(*e);
    if (drops_chunks) return {};
    return inner_.PutChunk(ctx, id, blob);
  }
  base::Result<void> PutSnapshot(const base::Context& ctx, std::string_view name,
                                 base::ByteView summary, base::ByteView manifest) override {
    if (auto e = Hook("PutSnapshot")) return base::Fail(*e);
    return inner_.PutSnapshot(ctx, name, summary, manifest);
  }
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) override {
    if (auto e = Hook("Snapshots")) return base::Fail(*e);
    return inner_.Snapshots(ctx);
  }
  base::Result<backup::Stats> Stats(const base::Context& ctx) override { return inner_.Stats(ctx); }
  base::Result<void> PutRefs(const base::Context& ctx, std::string_view name,
                             std::vector<Digest> ids) override {
    if (auto e = Hook("PutRefs")) return base::Fail(*e);
    if (drops_chunks) return base::Fail(base::Error(ErrNotFound));
    return inner_.PutRefs(ctx, name, std::move(ids));
  }

 private:
  std::optional<base::Error> Hook(std::string_view op) {
    std::lock_guard lock(mu_);
    return before ? before(op) : std::nullopt;
  }

  std::mutex mu_;  // the hook runs for one operation at a time
  DirStore inner_;
};

}  // namespace tarn::backup
