// Submit against the test server: the revision, bases and read-only bits after it, the outdated
// refusal, the server's scripted refusals and a commit answered with conflicts.
#include "ops/submit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/checkout.h"
#include "ops/pull.h"
#include "ops/testutil.h"

namespace norvane::ops::submit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;

class SubmitScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    set_commit_pauses_for_testing(
        {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    first = s.commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  void check_out(std::vector<std::string> paths) {
    auto r = async::block_on(checkout::checkout(*s.ws, std::move(paths)));
    ASSERT_TRUE(r) << r.error().text();
  }
  OpResult<std::optional<SubmitResult>> run(std::vector<std::string> paths, std::string description = "change") {
    return async::block_on(submit(*s.ws, paths, paths, std::move(description)));
  }
  Scenario s;
  std::uint64_t first = 0;
};

TEST_F(SubmitScenario, CheckedOutEditBecomesARevision) {
  check_out({"a.txt", "b.txt"});
  s.write("a.txt", "alpha two");
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_THAT((*r)->submitted, ElementsAre("a.txt"));
  EXPECT_TRUE((*r)->conflicts.empty());
  EXPECT_TRUE((*r)->read_only_failed.empty());
  EXPECT_FALSE(s.writable("a.txt"));
  EXPECT_FALSE(s.writable("b.txt"));  // the unchanged check-out was released
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first + 1));
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  EXPECT_TRUE(locks["locks"].empty()) << locks.dump();

  // Nothing left: no result, no error.
  auto again = run({});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
}

TEST_F(SubmitScenario, DescriptionLimitIsInBytes) {
  auto r = run({}, std::string(4097, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The description is 4097 bytes long, and can be at most 4096; shorten it.");
  auto ok = run({}, std::string(4096, 'x'));
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(SubmitScenario, AnotherAccountSubmittingFirstMakesItOutdated) {
  check_out({"a.txt"});
  s.write("a.txt", "mine");
  // @lumo can only submit once the lock is gone: undo it on the server for this case.
  s.server->api("POST", "/api/projects/" + s.project + "/release", nlohmann::json({{"paths", {"a.txt"}}}),
                s.boss_token);
  s.commit({{"a.txt", "theirs"}});
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Nothing was submitted."));
  EXPECT_THAT(r.error().text(), HasSubstr("revert -f"));
  EXPECT_EQ(s.read("a.txt"), "mine");
}

TEST_F(SubmitScenario, ARefusedChangeIsListedAndTheRestSubmitted) {
  check_out({"a.txt", "b.txt", "c.txt"});
  s.write("a.txt", "a2");
  s.write("b.txt", "b2");
  s.write("c.txt", "c2");
  ASSERT_TRUE(s.server->control("POST", "/_control/files/faults", {{"refuse", {{"b.txt", "path-conflict"}}}}).status ==
              200);
  const auto since = s.mark();
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_THAT((*r)->submitted, ElementsAre("a.txt", "b.txt", "c.txt"));  // a refused path stays listed
  ASSERT_EQ((*r)->conflicts.size(), 1u);
  EXPECT_EQ((*r)->conflicts[0].path, "b.txt");
  EXPECT_FALSE((*r)->conflicts[0].reason.empty());
  EXPECT_EQ(s.calls(since, "DELETE", "/submits/").size(), 1u);  // the refused attempt was abandoned
  EXPECT_EQ(s.stored_base().at("b.txt"), static_cast<std::int64_t>(first));
  EXPECT_EQ(s.stored_base().at("c.txt"), static_cast<std::int64_t>(first + 1));
}

TEST_F(SubmitScenario, ThreeConflictAnswersSubmitNothing) {
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  ASSERT_TRUE(s.server->add_fault({{"method", "POST"},
                                   {"path", "/api/projects/{project}/submits/{submit}/commit"},
                                   {"status", 409},
                                   {"code", "conflict"},
                                   {"error", "Someone else submitted."},
                                   {"count", 3}}));
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Someone else submitted. Nothing was submitted.");
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first));
}

TEST_F(SubmitScenario, ALostCommitAnswerMakesOneRevision) {
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  ASSERT_TRUE(s.server->add_fault({{"method", "POST"},
                                   {"path", "/api/projects/{project}/submits/{submit}/commit"},
                                   {"drop", "after"},
                                   {"count", 2}}));
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  auto log = s.server->api("GET", "/api/projects/" + s.project + "/log?limit=5", nullptr, s.boss_token).json();
  EXPECT_EQ(log["revisions"].size(), 2u) << log.dump();
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first + 1));
}

}  // namespace
}  // namespace norvane::ops::submit
