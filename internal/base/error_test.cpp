/*
 * Checks that text, kind and detail survive wrapping, that deriving an error leaves its source
 * alone, and that exceptions turn into errors.
 */
#include "internal/base/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tarn::base {
namespace {

constexpr ErrorKind kUnauthorized{"control: unauthorized"};
constexpr ErrorKind kOther{"other"};

struct HttpStatus {
  int code;
};

TEST(Error, WrappingKeepsTheCauseTextAndKind) {
  const Error root = Error(kUnauthorized).WithDetail(HttpStatus{401});
  // Each Errorf links the error before it, giving the chain top, mid, root. Only root holds the
  // kind and the detail, so the lookups below have to walk two links.
  const Error mid = Errorf("map: {}", root);
  const Error top = Errorf("sync: {} (attempt {})", mid, 3);

  EXPECT_EQ(top.Text(), "sync: map: control: unauthorized (attempt 3)");
  EXPECT_TRUE(Is(top, kUnauthorized));
  EXPECT_FALSE(Is(top, kOther));
  ASSERT_NE(As<HttpStatus>(top), nullptr);
  EXPECT_EQ(As<HttpStatus>(top)->code, 401);
  EXPECT_EQ(top.Detail<HttpStatus>(), nullptr) << "Detail looks at one level only";
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "map: control: unauthorized");
}

TEST(Error, PlainErrorsHaveNoCauseOrKind) {
  const Error e = Errorf("netcfg: {} failed with {}", "netsh", 5);
  EXPECT_EQ(e.Text(), "netcfg: netsh failed with 5");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_EQ(e.Kind(), nullptr);
  EXPECT_EQ(As<HttpStatus>(e), nullptr);
}

TEST(Error, FirstErrorArgumentIsTheCause) {
  const Error a(kUnauthorized);
  const Error b(kOther);
  // Both texts enter the message, but only the first argument is linked as the cause, so the kind
  // of b cannot be matched.
  const Error both = Errorf("{} then {}", a, b);
  EXPECT_TRUE(Is(both, kUnauthorized));
  EXPECT_FALSE(Is(both, kOther));
}

TEST(Error, CopiesAreIndependent) {
  const Error base("x");
  const Error with_detail = base.WithDetail(HttpStatus{500});
  EXPECT_EQ(base.Detail<HttpStatus>(), nullptr);
  EXPECT_NE(with_detail.Detail<HttpStatus>(), nullptr);
}

TEST(Error, CatchTurnsExceptionsIntoErrors) {
  // The return type is spelled out because a body that only throws would deduce void and take the
  // other branch of Catch.
  auto bad = Catch("parse", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse: boom");
  auto good = Catch("parse", [] { return 7; });
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
}

}  // namespace
}  // namespace tarn::base
