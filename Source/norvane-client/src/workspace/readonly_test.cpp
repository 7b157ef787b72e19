#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "local_db/testutil.h"
#include "platform/beneath.h"
#include "workspace/workspace.h"

namespace norvane::workspace {
namespace {

namespace fs = std::filesystem;

LocalFile file(bool writable, std::optional<std::string> hash = "h") {
  return LocalFile{1, 1, std::move(hash), writable};
}

TEST(ReadOnlyPlan, ByStateAndBase) {
  const BaseMap base{{"same", {1, "h"}}, {"ro", {1, "h"}},    {"mod", {1, "h"}},  {"out", {1, "h"}},
                     {"outc", {1, "h"}}, {"other", {1, "h"}}, {"diff", {1, "b"}}, {"noid", {1, "h"}}};
  const LocalFiles files{
      {"same", file(true)},   {"ro", file(false)},   {"mod", file(true)},  {"out", file(true)},
      {"outc", file(true)},   {"other", file(true)}, {"diff", file(true)}, {"noid", file(true, std::nullopt)},
      {"nobase", file(true)}, {"mine", file(false)}, {"add", file(false)}, {"notadded", file(true)},
      {"mine-w", file(true)}};
  const FileStates states{{"mod", Modified{}},
                          {"out", Outdated{3, false}},
                          {"outc", Outdated{3, true}},
                          {"other", LockedByOther{"@x", "X"}},
                          {"mine", CheckedOutByMe{false}},
                          {"mine-w", CheckedOutByMe{true}},
                          {"add", MarkedForAdd{}},
                          {"notadded", NotAdded{}}};
  auto plan = read_only_plan(states, files, base, false);
  EXPECT_EQ(plan.make_writable, (std::vector<std::string>{"add", "mine"}));
  EXPECT_EQ(plan.make_read_only, (std::vector<std::string>{"other", "out", "same"}));
  EXPECT_EQ(plan.unchecked_edits, (std::vector<std::string>{"diff", "mod", "nobase", "noid", "outc"}));

  // An empty base: nothing of the third group is listed.
  auto empty = read_only_plan(states, files, {}, false);
  EXPECT_TRUE(empty.make_read_only.empty());
  EXPECT_TRUE(empty.unchecked_edits.empty());
  // Unchecked edits allowed: only read-only files are listed, to become writable.
  auto allowed = read_only_plan(states, files, base, true);
  EXPECT_EQ(allowed.make_writable, (std::vector<std::string>{"add", "mine", "ro"}));
  EXPECT_TRUE(allowed.make_read_only.empty());
  EXPECT_TRUE(allowed.unchecked_edits.empty());
}

// The states the plan leaves alone, and the lock of this account on another device, which keeps a file
// read-only here: each with a writable and a read-only file whose content is its base's.
TEST(ReadOnlyPlan, StatesLeftAloneAndMyLockElsewhere) {
  struct Case {
    const char* name;
    FileState state;
    std::vector<std::string> read_only;  // what the plan makes read-only of "w" and "r"
  };
  const std::vector<Case> cases{
      {"locked by me elsewhere", LockedByMeElsewhere{"Laptop"}, {"w"}},
      {"marked for delete", MarkedForDelete{}, {}},
      {"moved here", MovedHere{"from", false, std::nullopt}, {}},
      {"moved here, detected", MovedHere{"from", true, std::nullopt}, {}},
      {"moved away", MovedAway{"to"}, {}},
      {"naming issue", NamingIssue{"a name Windows refuses"}, {}},
  };
  const BaseMap base{{"w", {1, "h"}}, {"r", {1, "h"}}};
  const LocalFiles files{{"w", file(true)}, {"r", file(false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileStates states{{"w", c.state}, {"r", c.state}};
    auto plan = read_only_plan(states, files, base, false);
    EXPECT_TRUE(plan.make_writable.empty());
    EXPECT_EQ(plan.make_read_only, c.read_only);
    EXPECT_TRUE(plan.unchecked_edits.empty());
  }
}

// A base newer than the server view (saved by an operation before the view heard of its revision) keeps
// the view from switching that file's write bit; a view at or past the base does not.
TEST(ReadOnlyPlan, NoWriteBitChangesFromAViewOlderThanTheBase) {
  const ServerFiles server{
      {"behind", {"h", 1, 4}}, {"even", {"h", 1, 5}}, {"past", {"h", 1, 6}}, {"ro-behind", {"h", 1, 3}}};
  const BaseMap base{{"behind", {5, "h"}}, {"even", {5, "h"}}, {"past", {5, "h"}},
                     {"new", {7, "h"}},    {"gone", {6, "h"}}, {"ro-behind", {5, "h"}}};
  ReadOnlyPlan plan{{"behind", "even", "past", "new", "gone", "unbased"}, {"ro-behind", "even"}, {"behind"}};
  drop_changes_ahead_of_view(plan, server, base);
  // "new" is newer than every revision the view holds (6); "gone" is not: the server removed it since.
  EXPECT_EQ(plan.make_writable, (std::vector<std::string>{"even", "past", "gone", "unbased"}));
  EXPECT_EQ(plan.make_read_only, (std::vector<std::string>{"even"}));
  EXPECT_EQ(plan.unchecked_edits, (std::vector<std::string>{"behind"}));
}

TEST(ReadOnlyPlan, AppliedThroughTheFileNeverThroughALink) {
  local_db::testing::TempDir dir;
  const fs::path root = dir.path() / "ws";
  fs::create_directories(root);
  std::ofstream(root / "a") << "a";
  std::ofstream(dir.path() / "outside") << "o";
  fs::permissions(dir.path() / "outside", fs::perms(0644));
  fs::create_symlink(dir.path() / "outside", root / "link");
  auto failures = apply_read_only_plan(root.string(), {}, {"a", "link", "missing"});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].path, "link");
  EXPECT_NE(failures[0].error.find("(os error 40)"), std::string::npos) << failures[0].error;
  EXPECT_EQ(failures[1].path, "missing");
  EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::status(dir.path() / "outside").permissions(), fs::perms(0644));
  EXPECT_TRUE(apply_read_only_plan(root.string(), {"a"}, {}).empty());
  EXPECT_NE(fs::status(root / "a").permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(ReadOnlyPlan, InUseRetriesThenGivesUp) {
  local_db::testing::TempDir dir;
  std::ofstream(dir.path() / "f") << "f";
  auto root = platform::open_root(dir.path());
  ASSERT_TRUE(root);
  std::vector<std::chrono::milliseconds> waits;
  platform::InUseRetry retry;
  retry.in_use = [](const std::error_code&) { return true; };  // every failure counts as "in use"
  retry.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  auto error = retry_file_op(root->get(), "missing", true, retry);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<ms>{ms(20), ms(40), ms(80), ms(160), ms(200), ms(200), ms(200), ms(200), ms(200)}));
  EXPECT_FALSE(retry_file_op(root->get(), "f", true, retry));
}

}  // namespace
}  // namespace norvane::workspace
