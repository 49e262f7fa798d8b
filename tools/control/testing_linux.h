// Test helpers that need Linux: a limit of the process lowered for a test's life. For tests
// only; the process's limits are shared by all its threads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace tarn::controlserver::testing {

// Lowers the soft limit of a resource (RLIMIT_NOFILE, RLIMIT_FSIZE, ...) until it goes. With
// RLIMIT_FSIZE a write past the limit fails with EFBIG instead of stopping the process.
class LoweredLimit {
 public:
  LoweredLimit(int resource, rlim_t soft) : resource_(resource) {
    if (resource == RLIMIT_FSIZE) ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(resource_, &lowered), 0);
  }
  ~LoweredLimit() { ::setrlimit(resource_, &saved_); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;

 private:
  int resource_;
  rlimit saved_{};
};

}  // namespace tarn::controlserver::testing
