/*
 * Wraps errno values in errors that carry the code as a SystemError detail; the queries read that
 * detail back, so causes are tested without comparing message text.
 */
#include "internal/base/system_error.h"

#include <cstring>

namespace tarn::base {

Error ErrnoError(std::string_view what, int code) {
  return Errorf("{}: {}", what, std::strerror(code)).WithDetail(SystemError{code});
}

Error ErrnoError(int code) { return Error(std::strerror(code)).WithDetail(SystemError{code}); }

int ErrnoOf(const Error& err) {
  const SystemError* e = As<SystemError>(err);
  return e != nullptr ? e->code : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace tarn::base
