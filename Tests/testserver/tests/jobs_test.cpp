/*
 * Drives a JobBook directly: each job is started with its outcome already given, and polling moves
 * it from running to that outcome. Forcing and interrupting change the state without counting
 * polls, and a running job keeps out another of the same kind and target.
 */
#include "jobs.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

TEST(ServerJobs, RunForTheSetPollsThenShowTheirOutcome) {
  JobBook jobs;
  jobs.set_running_polls(2);
  auto job = jobs.start("a1", "build.check", "Game", {true, {{"build", {{"id", "x"}}}}, "", ""}, "t", nullptr);
  ASSERT_TRUE(job.has_value());
  std::vector<std::string> states;
  // With two running polls set, polls 1 and 2 answer running and 3 and 4 done: a finished job
  // stays pollable.
  for (int i = 0; i < 4; ++i) states.push_back(jobs.poll("a1")->state);
  EXPECT_EQ(states, (std::vector<std::string>{"running", "running", "done", "done"}));
  EXPECT_EQ(to_json(*jobs.poll("a1"))["result"]["build"]["id"], "x");
  EXPECT_FALSE(jobs.poll("b2").has_value());

  auto failed =
      jobs.start("a2", "build.check", "Game", {false, {}, "The file arrived damaged.", "bad-digest"}, "t", nullptr);
  // Forced before the first poll, which would otherwise still count as a running one.
  jobs.force("a2", "failed");
  nlohmann::json j = to_json(*jobs.poll("a2"));
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], (nlohmann::json{{"error", "The file arrived damaged."}, {"code", "bad-digest"}}));
  EXPECT_FALSE(j.contains("result"));
}

TEST(ServerJobs, OneRunningJobPerKindAndTarget) {
  JobBook jobs;
  jobs.set_running_polls(5);
  ASSERT_TRUE(jobs.start("c1", "backup.create", "Game", {}, "t", nullptr));
  std::string running;
  EXPECT_FALSE(jobs.start("c2", "backup.create", "Game", {}, "t", &running));
  EXPECT_EQ(running, "c1");
  EXPECT_TRUE(jobs.start("c3", "backup.create", "Other", {}, "t", nullptr));
  // c1 and c3: the refused c2 left no job behind.
  EXPECT_EQ(jobs.running().size(), 2u);
  jobs.interrupt_all();
  EXPECT_EQ(jobs.poll("c1")->state, "interrupted");
  EXPECT_TRUE(jobs.running().empty());
  // An interrupted job no longer holds its kind and target, so Game can be backed up again.
  EXPECT_TRUE(jobs.start("c4", "backup.create", "Game", {}, "t", nullptr));
}

}  // namespace
}  // namespace testserver
