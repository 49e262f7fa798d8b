/*
 * Builds error values around a shared Rep and walks their cause chains; a derived error edits its
 * own copy of the Rep, so its source stays unchanged.
 */
#include "internal/base/error.h"

namespace tarn::base {

Error::Error(std::string text) : rep_(std::make_shared<Rep>()) { rep_->text = std::move(text); }

Error::Error(const ErrorKind& kind) : Error(kind, std::string(kind.text)) {}

Error::Error(const ErrorKind& kind, std::string text) : Error(std::move(text)) {
  // Keeps the address, not a copy, so the kind must outlive the error.
  rep_->kind = &kind;
}

Error::Rep& Error::Mutable() {
  // Copy on write: other holders of the same Rep never see the change.
  rep_ = std::make_shared<Rep>(*rep_);
  return *rep_;
}

Error Error::WithCause(Error cause) const {
  Error copy = *this;
  copy.Mutable().cause = std::make_shared<const Error>(std::move(cause));
  return copy;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

}  // namespace tarn::base
