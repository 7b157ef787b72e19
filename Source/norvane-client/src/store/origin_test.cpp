#include "store/origin.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    const auto origin = server_origin(c.typed);
    ASSERT_FALSE(origin) << c.typed << " gave " << *origin;
    EXPECT_EQ(origin.error(), c.message) << c.typed;
  }
}

TEST(ServerOrigin, ForbiddenHostCharactersAreRefused) {
  for (const char* typed : {"https://stu dio.example", "https://a<b.example", "https://a%25b.example"}) {
    const auto origin = server_origin(typed);
    EXPECT_FALSE(origin) << typed << " gave " << origin.value_or("");
  }
}

}  // namespace
}  // namespace norvane::store
