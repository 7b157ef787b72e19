/*
 * Each part of the saved state is filled with sample data, written as JSON, read back and written
 * again, and the two JSON values must be equal. The samples mix empty and filled optional fields,
 * so both forms get read back. Jobs are checked apart, since reading them back changes one that
 * was running.
 */
#include "persist.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

template <class T>
void expect_round_trip(const T& value, const char* what) {
  nlohmann::json first = value;
  T back = first.get<T>();
  EXPECT_EQ(nlohmann::json(back), first) << what;
}

TEST(ServerSavedState, EveryPartSurvivesARestart) {
  History history;
  history.commit("@anna", "t1", "first", {{"add", "a", {}, "h1", 1, {}, {}}});
  history.commit(
      "@bo", "t2", "second",
      {{"rename", "b", "a", "h1", 1, BaseVersion{1, "h1"}, {}}, {"edit", "b", {}, "h2", 2, BaseVersion{1, "h1"}, 1}});
  expect_round_trip(history, "history");
  // The file was added as a, then renamed and edited as b in one commit, so the restored history
  // must count two revisions and not three changes.
  EXPECT_EQ(nlohmann::json(history).get<History>().tree().at("b").revision_count, 2u);

  LockTable locks;
  locks.checkout(
      {"b"}, {"@anna", "desk"}, [](const std::string&) { return true; }, "t");
  expect_round_trip(locks, "locks");

  Feed feed;
  feed.append("lock", {{"paths", {"b"}}});
  feed.append("unlock", {{"forced", true}});
  feed.drop_through(1);
  expect_round_trip(feed, "feed");

  SubmitBook submits;
  submits.open("s1", {"@anna", "desk"}, "work").changes.push_back({"add", "c", {}, "h", 1, {}, {}});
  submits.open("s2", {"@bo", "x"}, "done").state = SubmitState::Committed;
  expect_round_trip(submits, "submits");

  ContentRegistry contents;
  contents.put("id1", {3, {{"h", 3}}});
  expect_round_trip(contents, "contents");

  FileUploads uploads;
  uploads.uploads().emplace("u1", Upload{"u1", {UploadKind::Backup, "@anna", "", "", 9, "s"}, 4, true, {0, 2}, "t"});
  expect_round_trip(uploads, "uploads");

  JobBook jobs;
  // Three polls keep j1 running when the book is written, while zero lets j2 finish at once and
  // keep its result.
  jobs.set_running_polls(3);
  jobs.start("j1", "build.check", "Game", {false, {}, "bad", "code"}, "t", nullptr);
  jobs.set_running_polls(0);
  jobs.start("j2", "build.check", "Other", {true, {{"build", "b"}}, "", ""}, "t", nullptr);
  JobBook restarted = nlohmann::json(jobs).get<JobBook>();
  EXPECT_EQ(restarted.poll("j1")->state, "interrupted");  // it was still running when the server stopped
  EXPECT_EQ(to_json(*restarted.poll("j2")), to_json(*jobs.poll("j2")));
}

}  // namespace
}  // namespace testserver
