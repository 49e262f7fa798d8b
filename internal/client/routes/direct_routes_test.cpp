#include "internal/client/routes/direct_routes.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace tarn::client {
namespace {

// The host of the control server's address, which keeps the physical path during via or a
// public server.
TEST(HostOfURL, TakesTheHostOutOfTheAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://tarn.example.com", "tarn.example.com"},
      {"http://198.18.0.1:8080/", "198.18.0.1"},
      {"https://user:pw@tarn.example.com:8443/api?x=1", "tarn.example.com"},
      {"http://[2001:db8::1]:8080/", "2001:db8::1"},
      {"http://[2001:db8::1", ""},
      {"tarn.example.com/path#top", "tarn.example.com"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostOfURL(url), host) << url;
}

}  // namespace
}  // namespace tarn::client
