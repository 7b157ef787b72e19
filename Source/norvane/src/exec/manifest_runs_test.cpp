// The manifests of a large pull or check-out, as the server takes them: runs of at most 1000 ids, one
// request at a time, in order, and no run asked after one failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>

#include "exec/testutil.h"

namespace norvane::exec {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace testing;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 3001;
constexpr const char* kManifests = "/api/projects/{project}/contents/manifests";

class ManifestRuns : public FileCommands {
 protected:
  void SetUp() override {
    FileCommands::SetUp();
    ASSERT_EQ(server->control("DELETE", "/_control/requests").status, 200);
  }

  // Commits kFiles files under `folder`, each of its own content; answers their content ids.
  std::vector<std::string> commit_folder(const std::string& folder, const std::string& version = "one") {
    std::map<std::string, std::optional<std::string>> files;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string text = fmt::format("{} {} {}", folder, i, version);
      files[fmt::format("{}/{:04}.txt", folder, i)] = text;
      ids.push_back(ServerProject::id_of(text));
    }
    EXPECT_NE(project->commit(files), 0u);
    return ids;
  }

  // The manifest requests since the record was last cleared, each one's ids; every one was alone in
  // the server's hands.
  std::vector<std::vector<std::string>> asked_runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& r : project_requests("POST", "/contents/manifests")) {
      EXPECT_EQ(r["inFlight"], 1) << "manifest request " << r["seq"] << " was sent beside another";
      runs.push_back(nlohmann::json::parse(r["body"].get<std::string>())["ids"].get<std::vector<std::string>>());
    }
    EXPECT_EQ(server->control("DELETE", "/_control/requests").status, 200);
    return runs;
  }
};

// The ids in ascending order, cut into runs of 1000.
std::vector<std::vector<std::string>> runs_of(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < ids.size(); i += 1000)
    runs.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 1000)));
  return runs;
}

TEST_F(ManifestRuns, APullAndACheckOutAskOneRunAtATimeInOrder) {
  // Each answer waits a little, so that requests sent side by side would be in the server's hands together.
  ASSERT_TRUE(server->add_fault({{"path", kManifests}, {"delayMs", 20}, {"count", 0}}));
  const auto pulled_ids = commit_folder("Art");
  ASSERT_EQ(in_root({"pull"}).code, 0);
  EXPECT_EQ(asked_runs(), runs_of(pulled_ids));
  EXPECT_EQ(file_text(root / "Art/3000.txt"), "Art 3000 one");

  // Checked out while outdated, every file's newer version is fetched.
  const auto newer_ids = commit_folder("Art", "two");
  auto checked_out = in_root({"checkout", "Art"});
  ASSERT_EQ(checked_out.code, 0) << checked_out.error.value_or("");
  EXPECT_EQ(asked_runs(), runs_of(newer_ids));
  EXPECT_EQ(file_text(root / "Art/0000.txt"), "Art 0 two");
}

TEST_F(ManifestRuns, AFailedRunEndsTheAskingAndThePull) {
  const auto ids = commit_folder("Art");
  ASSERT_TRUE(server->add_fault({{"path", kManifests}, {"skip", 1}, {"status", 500}, {"code", "internal"}}));
  auto failed = in_root({"pull"});
  EXPECT_EQ(failed.code, 1);
  ASSERT_TRUE(failed.error);
  EXPECT_THAT(*failed.error, StartsWith("Couldn't download Art/0000.txt, Art/0001.txt, "));
  EXPECT_THAT(*failed.error, EndsWith(", Art/3000.txt (The server answered with an error (HTTP 500); try again in a "
                                      "moment.); run 'norvane pull' to try again."));
  EXPECT_TRUE(project_requests("POST", "/chunks/fetch").empty());
  const auto expected = runs_of(ids);
  EXPECT_EQ(asked_runs(), std::vector(expected.begin(), expected.begin() + 2));
  EXPECT_FALSE(fs::exists(root / "Art"));

  // Asked again, the pull gets every file.
  ASSERT_EQ(in_root({"pull"}).code, 0);
  EXPECT_EQ(asked_runs(), expected);
  EXPECT_EQ(file_text(root / "Art/1234.txt"), "Art 1234 one");
}

}  // namespace
}  // namespace norvane::exec
