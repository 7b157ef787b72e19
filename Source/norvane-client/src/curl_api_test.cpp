/*
 * Checks loading against the system's real libcurl, refusal of libraries that are absent or aren't
 * curl, and the version rules. The first two tests go through the dynamic loader, while the last
 * feeds hand-made descriptions to unsuitable() and so needs no particular library installed.
 */
#include "curl_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvane::curl_api {
namespace {

TEST(CurlApi, TheSystemLibraryLoadsWithEveryFunction) {
  auto api = get();
  ASSERT_TRUE(api.has_value()) << api.error();
  // Compares addresses, not contents: both calls must return the one table.
  EXPECT_EQ(get().value(), *api);
  EXPECT_NE((*api)->multi_socket_action, nullptr);
  CURL* easy = (*api)->easy_init();
  ASSERT_NE(easy, nullptr);
  (*api)->easy_cleanup(easy);
}

TEST(CurlApi, ALibraryThatIsMissingOrNotCurlIsRefusedByName) {
  struct Case {
    const char* soname;
    std::string reason;
  };
  // The C library opens but exports no curl functions, so the error names the first one load()
  // looks up.
  for (const Case& c : {Case{"libnorvane-absent.so.1", "cannot open shared object file"},
                        Case{"libc.so.6", "it has no function curl_global_init"}}) {
    auto api = load(c.soname);
    ASSERT_FALSE(api.has_value()) << c.soname;
    EXPECT_TRUE(api.error().starts_with(std::string("the HTTP library ") + c.soname + " couldn't be loaded: "))
        << api.error();
    EXPECT_NE(api.error().find(c.reason), std::string::npos) << api.error();
  }
}

TEST(CurlApi, OnlyARecentBuildWithOpenSsl3Serves) {
  struct Case {
    unsigned version_num;
    int features;
    const char* ssl_version;
    std::optional<std::string> reason;
  };
  // The second row sits exactly on the minimum and the third, 7.84.1, just below it. The row
  // without TLS also has a null TLS name, which shows that the feature flag is checked first.
  const Case cases[] = {
      {0x075801, CURL_VERSION_SSL | CURL_VERSION_HTTP2, "OpenSSL/3.0.19", std::nullopt},
      {0x075500, CURL_VERSION_SSL, "OpenSSL/3.2.1", std::nullopt},
      {0x075401, CURL_VERSION_SSL, "OpenSSL/3.0.19", "its version 7.x is older than 7.85.0"},
      {0x075801, CURL_VERSION_HTTP2, nullptr, "its version 7.x has no TLS"},
      {0x075801, CURL_VERSION_SSL, "GnuTLS/3.7.9", "its TLS (GnuTLS/3.7.9) is not OpenSSL 3"},
      {0x075801, CURL_VERSION_SSL, "OpenSSL/1.1.1w", "its TLS (OpenSSL/1.1.1w) is not OpenSSL 3"},
      {0x075801, CURL_VERSION_SSL, "OpenSSL/30.0.0", "its TLS (OpenSSL/30.0.0) is not OpenSSL 3"},
      {0x075801, CURL_VERSION_SSL, nullptr, "its TLS () is not OpenSSL 3"},
  };
  for (const Case& c : cases) {
    curl_version_info_data info{};
    info.version = "7.x";
    info.version_num = c.version_num;
    info.features = c.features;
    info.ssl_version = c.ssl_version;
    EXPECT_EQ(unsuitable(info), c.reason) << std::hex << c.version_num << " " << (c.ssl_version ? c.ssl_version : "");
  }
}

}  // namespace
}  // namespace norvane::curl_api
