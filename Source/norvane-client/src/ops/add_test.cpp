// Add against the test server: what qualifies with and without named paths, the name checks that
// refuse the whole command, and a file back at the old place of a move.
#include "ops/add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/testutil.h"

namespace norvane::ops::add {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;

class AddScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    s.commit({{"a.txt", "alpha"}, {"Art/x.png", "x"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  OpResult<std::optional<AddResult>> run(std::vector<std::string> paths) {
    return async::block_on(add(*s.ws, std::move(paths)));
  }
  std::vector<std::string> stored_adds() const {
    auto cl = nlohmann::json::parse(s.stored_changelist());
    return cl["add"].get<std::vector<std::string>>();
  }
  Scenario s;
};

TEST_F(AddScenario, EveryNewFileWithoutNamesAndNamingIssuesLeftOut) {
  s.write("new.txt", "n");
  s.write("Sub/deep.txt", "d");
  s.write("CON.txt", "reserved on Windows");
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_THAT((*r)->paths, ElementsAre("Sub/deep.txt", "new.txt"));
  EXPECT_THAT(stored_adds(), ElementsAre("Sub/deep.txt", "new.txt"));

  // Nothing left to add: no outcome, and the database is not written.
  const auto before = s.stored_changelist();
  auto again = run({"new.txt"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(s.stored_changelist(), before);
}

TEST_F(AddScenario, ANamedPathThatCantBeAddedRefusesThemAll) {
  s.write("new.txt", "n");
  s.write("CON.txt", "reserved on Windows");
  s.write("art/y.png", "clashes with Art");
  struct Case {
    std::vector<std::string> paths;
    std::string starts;
  };
  const Case cases[] = {
      {{"new.txt", "CON.txt"}, "Can't add CON.txt: "},
      {{"art/y.png", "new.txt"}, "Can't add art/y.png: clashes with “Art” when case or accents are ignored."},
  };
  for (const auto& c : cases) {
    auto r = run(c.paths);
    ASSERT_FALSE(r) << c.starts;
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
    EXPECT_TRUE(r.error().is<OpError::Message>());
  }
  EXPECT_TRUE(stored_adds().empty());
}

// A name with a control character that Windows allows (DEL, or one of U+0080 to U+009F) is still no
// project path: the server refuses it at submit, so add leaves it out, and refuses it when named.
TEST_F(AddScenario, ANameWithAControlCharacterIsNeverAdded) {
  s.write("new.txt", "n");
  for (const char* name : {"del\x7f.txt", "nel\xc2\x85.txt"}) {
    SCOPED_TRACE(name);
    s.write(name, "control character");
    auto r = run({name, "new.txt"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("Can't add ") + name + ": paths can't contain control characters.");
    EXPECT_TRUE(stored_adds().empty());
  }
  auto all = run({});
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_TRUE(*all);
  EXPECT_THAT((*all)->paths, ElementsAre("new.txt"));
  EXPECT_THAT(stored_adds(), ElementsAre("new.txt"));
}

TEST_F(AddScenario, ANamedLinkOrAPathBeneathOneIsRefusedAsALink) {
  s.write("real/new.txt", "n");
  std::filesystem::create_symlink("real/new.txt", s.root / "link.txt");
  std::filesystem::create_directory_symlink("real", s.root / "linked");
  struct Case {
    std::vector<std::string> paths;
    std::string text;
  };
  const Case cases[] = {
      {{"link.txt"},
       "Can't add link.txt: it's a symbolic link, which Norvane doesn't follow; name what it points to instead."},
      {{"real/new.txt", "linked/new.txt"},
       "Can't add linked/new.txt: linked is a symbolic link, which Norvane doesn't follow; name what it points to "
       "instead."},
  };
  for (const auto& c : cases) {
    auto r = run(c.paths);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(r.error().is<OpError::Message>());
  }
  EXPECT_TRUE(stored_adds().empty());
}

TEST_F(AddScenario, AFileBackAtTheOldPlaceOfAMoveIsAddedAgain) {
  auto moved = async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "b.txt", false));
  ASSERT_TRUE(moved) << moved.error().text();
  s.write("a.txt", "a new file where the old one was");
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_THAT((*r)->paths, ElementsAre("a.txt"));
  auto cl = nlohmann::json::parse(s.stored_changelist());
  EXPECT_EQ(cl["moves"]["b.txt"]["from"], "a.txt") << cl.dump();
}

}  // namespace
}  // namespace norvane::ops::add
