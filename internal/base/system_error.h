// Errors of failed system calls: one way to turn an errno value into an Error, so that every
// package's file, socket and device errors read alike and can be tested for their cause.
// Plain functions; safe from any thread.
#pragma once

#include <cerrno>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::base {

// The errno of a failed system call, as the detail of its Error.
struct SystemError {
  int code = 0;
};

// "<what>: <the system's text for code>", carrying SystemError{code}. Pass the errno value
// read right after the failed call (the default reads it now).
Error ErrnoError(std::string_view what, int code = errno);
// The system's text for code alone, carrying SystemError{code}: for messages that put it
// inside a sentence of their own (it then becomes their cause).
Error ErrnoError(int code);

// The errno behind the error (or one it wraps); 0 when it is not a system call's error.
int ErrnoOf(const Error& err);

// Whether the error (or one it wraps) is a system call's "no such file or folder".
bool IsNotExist(const Error& err);

}  // namespace tarn::base
