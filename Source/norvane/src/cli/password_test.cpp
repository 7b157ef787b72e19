// Taking a typed password out of the command line.

#include "cli/password.h"

#include <gtest/gtest.h>

namespace norvane::cli {
namespace {

TEST(PasswordWord, TakenOutOfAdduserAndPasswordOnly) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {{"adduser", "@lumo", "s3cret-pw", "--admin"}, {"adduser", "@lumo", "--admin"}, "s3cret-pw"},
      {{"--json", "password", "@lumo", "--", "-starts-with-dash"},
       {"--json", "password", "@lumo", "--"},
       "-starts-with-dash"},
      {{"password", "@lumo"}, {"password", "@lumo"}, std::nullopt},
      {{"adduser", "@lumo", "--admin"}, {"adduser", "@lumo", "--admin"}, std::nullopt},
      {{"adduser", "--admin", "--json", "--", "@-x"}, {"adduser", "--admin", "--json", "--", "@-x"}, std::nullopt},
      // An empty word hides nothing: it stays, so that the empty password is what gets sent.
      {{"adduser", "@lumo", ""}, {"adduser", "@lumo", ""}, std::nullopt},
      {{"password", "@lumo", "", "--json"}, {"password", "@lumo", "", "--json"}, std::nullopt},
      // The same word elsewhere is no password.
      {{"link", "@lumo", "s3cret-pw"}, {"link", "@lumo", "s3cret-pw"}, std::nullopt},
      // A line the parser refuses is left alone.
      {{"adduser", "@lumo", "pw", "extra"}, {"adduser", "@lumo", "pw", "extra"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const PasswordArgument taken = take_password_argument(c.args);
    EXPECT_EQ(taken.args, c.left);
    EXPECT_EQ(taken.password, c.password);
    EXPECT_EQ(taken.warning.has_value(), c.password.has_value());
  }
}

TEST(PasswordWord, WarningNamesTheSafeWays) {
  const PasswordArgument taken = take_password_argument({"adduser", "@lumo", "pw"});
  ASSERT_TRUE(taken.warning);
  EXPECT_EQ(taken.warning->find('\n'), std::string::npos);
  EXPECT_NE(taken.warning->find("without echo"), std::string::npos);
  EXPECT_NE(taken.warning->find("NORVANE_NEW_PASSWORD"), std::string::npos);
}

}  // namespace
}  // namespace norvane::cli
