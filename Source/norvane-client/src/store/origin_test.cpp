/*
 * Runs server_origin over typed addresses and compares the text it returns. Two tables hold fixed
 * pairs, one of addresses with their origins and one of refusals with their exact sentences, and a
 * short list covers characters a host can't hold. The last test needs no expected values: it feeds
 * each origin it gets back in and requires the same origin again, for chosen texts and for 20000
 * generated ones.
 */
#include "store/origin.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace norvane::store {
namespace {

TEST(ServerOrigin, TypedAddressesBecomeOneOriginText) {
  struct Case {
    const char* typed;
    const char* origin;
  };
  const Case cases[] = {
      {"  studio.example  ", "https://studio.example:443"},
      {"studio.example:8443", "https://studio.example:8443"},
      {"http://studio.example", "http://studio.example:80"},
      {"HTTPS://Studio.EXAMPLE./", "https://studio.example:443"},
      {"https://studio.example:443", "https://studio.example:443"},
      {"http://studio.example:80/x", "http://studio.example:80"},
      {"https://artist:pw@studio.example:9000/api?x=1#frag", "https://studio.example:9000"},
      {"\u3000studio.example\u00a0", "https://studio.example:443"},  // Unicode spaces around
      {"Bücher.example", "https://xn--bcher-kva.example:443"},
      {"faß.example", "https://xn--fa-hia.example:443"},  // no transitional mapping
      {"stu%64io.example", "https://studio.example:443"},
      {"127.0.0.1:8080", "https://127.0.0.1:8080"},
      {"0x7f.1:8080", "https://127.0.0.1:8080"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]:80"},
      {"[::ffff:1.2.3.4]", "https://[::ffff:102:304]:443"},
      {"https://\\studio.example\\x", "https://studio.example:443"},
      {"studio.example:0080", "https://studio.example:80"},
      {"2..", "https://0.0.0.2:443"},  // trailing dots go before the host is read as a number
      {"1.2.3.4.:8080", "https://1.2.3.4:8080"},
      {"\uff11\uff12\uff17\u30020\u30020\u30021", "https://127.0.0.1:443"},  // full-width digits and stops
  };
  for (const auto& c : cases) {
    const auto origin = server_origin(c.typed);
    ASSERT_TRUE(origin) << c.typed << ": " << origin.error();
    EXPECT_EQ(*origin, c.origin) << c.typed;
  }
}

TEST(ServerOrigin, RefusalsSayWhy) {
  struct Case {
    const char* typed;
    const char* message;
  };
  const Case cases[] = {
      {"", "no server given"},
      {" \t ", "no server given"},
      {"ftp://files.example", "'ftp://files.example' isn't a server address: use host:port or https://host:port"},
      {"ssh://host:22", "'ssh://host:22' isn't a server address: use host:port or https://host:port"},
      {"studio.example:99999", "'studio.example:99999' isn't a server address: the port number is above 65535"},
      {"studio.example:80a", "'studio.example:80a' isn't a server address: invalid port number"},
      {"https://", "'https://' isn't a server address: empty host"},
      {"[::1", "'[::1' isn't a server address: invalid IPv6 address"},
      {"1.2.3.256", "'1.2.3.256' isn't a server address: invalid IPv4 address"},
      {"://host", "'://host' isn't a server address: missing scheme"},
      {"https://...", "'https://...' has no host"},
      {".2..", "'.2..' isn't a server address: invalid IPv4 address"},
      {"0x1aaaaaaaaaa", "'0x1aaaaaaaaaa' isn't a server address: invalid IPv4 address"},  // too large
      {"studio.0x100000000", "'studio.0x100000000' isn't a server address: invalid IPv4 address"},
      {"studio.99999999999999999999", "'studio.99999999999999999999' isn't a server address: invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    const auto origin = server_origin(c.typed);
    // Reports the row and goes on to the next. error() may not be called on a result that holds a
    // value, so the comparison below must be skipped.
    if (origin) {
      ADD_FAILURE() << c.typed << " gave " << *origin;
      continue;
    }
    EXPECT_EQ(origin.error(), c.message) << c.typed;
  }
}

TEST(ServerOrigin, ForbiddenHostCharactersAreRefused) {
  // The third host holds no raw '%' problem until it is decoded: "%25" becomes '%', which a host
  // can't contain.
  for (const char* typed : {"https://stu dio.example", "https://a<b.example", "https://a%25b.example"}) {
    const auto origin = server_origin(typed);
    // value_or is reached only when the expectation fails, but it keeps the message valid in
    // either state.
    EXPECT_FALSE(origin) << typed << " gave " << origin.value_or("");
  }
}

// The origin is a key: written back as an address it must give itself again.
TEST(ServerOrigin, EveryOriginReadsBackAsItself) {
  std::vector<std::string> typed = {
      "2..",
      ".2..",
      "2.",
      "a.2..",
      "0x.",
      "0..0x7f.",
      "1.2.3.4..",
      "a..b",
      "a..b..",
      "xn--bcher-kva.example.",
      "B\u00fccher.",
      "0x1aaaaaaaaaa.",
      "[::1].",
      "[::ffff:1.2.3.4]",
      "0X7F.0.0.1",
      "0377.0.0.1",
      "4294967295",
      "4294967296",
      "Studio.Example..:443",
  };
  // Short texts over the characters that decide between a domain, a number and a refusal.
  const std::vector<std::string> alphabet = {"0",      "1", "2",  "9", "x",   "X",   "a",      "f",      "g",
                                             ".",      ".", "..", "-", "%2e", "%30", "\u3002", "\uff10", "\u00df",
                                             "\u00dc", "[", "]",  ":", ":8",  "@",   "/",      "http://"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const std::size_t pieces = 1 + rng() % 8;
    // "." stands twice in the alphabet and so comes up twice as often as other single entries.
    // Entries may be longer than one character, so a piece can bring in a whole port or scheme.
    for (std::size_t k = 0; k < pieces; ++k) text += alphabet[rng() % alphabet.size()];
    typed.push_back(text);
  }
  for (const auto& t : typed) {
    const auto origin = server_origin(t);
    // Many generated texts are no addresses at all. The rule concerns only accepted ones, so a
    // refusal here is no failure.
    if (!origin) continue;
    const auto again = server_origin(*origin);
    ASSERT_TRUE(again) << t << " gave " << *origin << ", which is refused: " << again.error();
    ASSERT_EQ(*again, *origin) << t;
  }
}

}  // namespace
}  // namespace norvane::store
