/*
 * Serves a parent's entries from either of two sources behind one interface. One walks a manifest
 * already in memory; the other fetches the sealed blob and opens it again at each Read, handing
 * entries to the callback as they are decoded. Both return only the summary, so entries the caller
 * needs later must be taken in the callback.
 */
#include "internal/backup/parent_snapshot.h"

namespace tarn::backup {
namespace {

class InMemory : public ParentSnapshot {
 public:
  explicit InMemory(std::shared_ptr<const Manifest> m) : m_(std::move(m)) {}

  base::Result<Snapshot> Read(const base::Context&, const EntryFn& fn) override {
    for (const Entry& e : m_->entries) {
      if (auto r = fn(e); !r) return base::Fail(r.error());
    }
    // Copies just the Snapshot part; the shared manifest stays whole for the next reading.
    return static_cast<const Snapshot&>(*m_);
  }

 private:
  std::shared_ptr<const Manifest> m_;
};

class InStore : public ParentSnapshot {
 public:
  InStore(Store& store, const Cipher& cipher, std::string name)
      : store_(store), cipher_(cipher), name_(std::move(name)) {}

  base::Result<Snapshot> Read(const base::Context& ctx, const EntryFn& fn) override {
    auto blob = store_.GetSnapshot(ctx, name_);
    if (!blob) return base::Fail(blob.error());
    // Noted before the blob is moved into the opening call below, and kept even if that call
    // fails.
    sealed_size_ = blob->size();
    auto m = OpenManifestEntries(cipher_, name_, std::move(*blob),
                                 [&](Entry&& e) { return fn(e); });
    if (!m) return base::Fail(m.error());
    return static_cast<Snapshot&&>(std::move(*m));
  }
  size_t SealedSize() const override { return sealed_size_; }

 private:
  Store& store_;
  const Cipher& cipher_;
  const std::string name_;
  size_t sealed_size_ = 0;
};

}  // namespace

std::shared_ptr<ParentSnapshot> ParentInMemory(std::shared_ptr<const Manifest> manifest) {
  return std::make_shared<InMemory>(std::move(manifest));
}

std::shared_ptr<ParentSnapshot> ParentInStore(Store& store, const Cipher& cipher,
                                              std::string name) {
  return std::make_shared<InStore>(store, cipher, std::move(name));
}

}  // namespace tarn::backup
