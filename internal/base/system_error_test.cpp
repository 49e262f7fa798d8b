/*
 * Checks that an errno value can still be read from an error after it has been formatted into
 * another one.
 */
#include "internal/base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarn::base {
namespace {

TEST(SystemError, CarriesTheCodeThroughWrapping) {
  const Error err = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(err.Text(), "open /x: No such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  const Error wrapped = Errorf("state: load: {}", err);
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_EQ(ErrnoOf(wrapped), ENOENT);

  const Error denied = ErrnoError("bind", EACCES);
  EXPECT_FALSE(IsNotExist(denied));
  EXPECT_EQ(ErrnoOf(denied), EACCES);
  // An error made from text alone carries no errno, which reads as 0.
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);

  // The coded error is the second argument and lands mid-sentence, yet its code is still found.
  const Error inside = Errorf("cannot create {} ({}); run as root", "/dev/x", ErrnoError(EPERM));
  EXPECT_EQ(inside.Text(), "cannot create /dev/x (Operation not permitted); run as root");
  EXPECT_EQ(ErrnoOf(inside), EPERM);
}

}  // namespace
}  // namespace tarn::base
