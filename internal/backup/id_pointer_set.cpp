#include "internal/backup/id_pointer_set.h"

namespace tarn::backup {

bool IDPointerSet::Insert(const Digest* id) {
  // At most three quarters full, so that a probe ends after a few steps.
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  const Digest*& slot = slots_[Slot(slots_, *id)];
  if (slot != nullptr) return false;
  slot = id;
  ++size_;
  return true;
}

size_t IDPointerSet::Slot(const std::vector<const Digest*>& slots, const Digest& id) const {
  const size_t mask = slots.size() - 1;
  for (size_t i = DigestHash{}(id) & mask;; i = (i + 1) & mask) {
    if (slots[i] == nullptr || *slots[i] == id) return i;
  }
}

void IDPointerSet::Grow() {
  std::vector<const Digest*> bigger(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
  for (const Digest* id : slots_) {
    if (id != nullptr) bigger[Slot(bigger, *id)] = id;
  }
  slots_ = std::move(bigger);
}

}  // namespace tarn::backup
