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
