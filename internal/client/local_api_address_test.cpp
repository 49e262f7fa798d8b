/*
 * Runs ParseLocalAPIAddress over one table of texts, checking the printed address of those taken
 * and the message of those refused.
 */
#include "internal/client/local_api_address.h"

#include <gtest/gtest.h>

namespace tarn::client {
namespace {

TEST(LocalAPIAddress, OnlyTheLoopbackWithAPortIsTaken) {
  struct Case {
    const char* text;
    const char* listen;  // null: refused
  };
  // The second text is the result as printed, so it differs from the input where localhost or a
  // mapped address was rewritten.
  const Case cases[] = {
      {"127.0.0.1:41821", "127.0.0.1:41821"},
      {"localhost:47132", "127.0.0.1:47132"},
      {"LOCALHOST:47132", "127.0.0.1:47132"},
      {"127.0.0.2:1", "127.0.0.2:1"},
      {"[::1]:41821", "[::1]:41821"},
      {"[::ffff:127.0.0.1]:41821", "127.0.0.1:41821"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      // Every address but the loopback's, the wildcard above all, and every other form.
      {"0.0.0.0:41821", nullptr},
      {"[::]:41821", nullptr},
      {":41821", nullptr},
      {"192.168.1.5:41821", nullptr},
      {"100.64.0.7:41821", nullptr},
      {"[::ffff:0.0.0.0]:41821", nullptr},
      {"localhost.example.com:41821", nullptr},
      {"tarn-pc:41821", nullptr},
      {"::1:41821", nullptr},
      {"127.0.0.1", nullptr},
      {"localhost", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:http", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseLocalAPIAddress(c.text);
    if (c.listen == nullptr) {
      // ASSERT, since error() below may be read only when there is no value.
      ASSERT_FALSE(got) << c.text << " gave " << got->String();
      EXPECT_TRUE(got.error().Text().starts_with(
          "the local API listens only on this PC's loopback address"))
          << got.error().Text();
      // The message quotes the input with escapes, so this search works only for rows without
      // quotes, backslashes or control characters.
      EXPECT_TRUE(got.error().Text().contains(c.text)) << got.error().Text();
    } else {
      // Stops here on a refusal, before the missing value is dereferenced.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(got->String(), c.listen) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarn::client
