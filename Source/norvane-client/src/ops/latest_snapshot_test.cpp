// Each operation that changes the workspace publishes its states before it answers: the latest
// snapshot (what a tree or a plug-in's states answer from, without the state lock) read straight
// after the answer, with no refresh in between, shows what the operation did.
#include <gtest/gtest.h>

#include <functional>

#include "ops/add.h"
#include "ops/checkout.h"
#include "ops/delete.h"
#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/revert.h"
#include "ops/rollback.h"
#include "ops/submit.h"
#include "ops/testutil.h"

namespace norvane::ops {
namespace {

using testing::Scenario;

// The outcome of an operation as a failure text, empty on success.
template <typename T>
std::string failure_of(const OpResult<T>& r) {
  return r ? std::string() : r.error().text();
}

// A path with no entry in the comparison gives nullopt rather than a default state, and the
// revert, rollback and submit cases check for exactly that.
std::optional<workspace::FileState> state_in(const StatesSnapshot& latest, const std::string& path) {
  auto it = latest.comparison.states.find(path);
  if (it == latest.comparison.states.end()) return std::nullopt;
  return it->second;
}

// False both when the path has no state and when it has another one, so a case that expects no
// state at all asks state_in instead.
template <typename State>
bool is(const StatesSnapshot& latest, const std::string& path) {
  auto state = state_in(latest, path);
  return state && std::holds_alternative<State>(*state);
}

// The revision of the fixture's first content of a.txt, for the rollback.
std::uint64_t first = 0;

// One operation under test. A null `arrange` means the fixture's workspace is the starting point;
// `act` returns a failure text, empty on success, so the test body can stop on it before `check`
// sees a snapshot.
struct Case {
  std::string name;
  std::function<void(Scenario&)> arrange;
  std::function<std::string(Scenario&)> act;
  std::function<void(const StatesSnapshot&)> check;
};

// GoogleTest finds this overload through the namespace of Case and prints the name for a failing
// parameter, instead of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class LatestSnapshot : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    // Kept at namespace scope because the lambdas in `cases` capture nothing; the rollback case
    // reads it when it runs, after this assignment. The second commit makes "two" the current
    // content, so there is an older revision to go back to.
    first = s.commit({{"a.txt", "one"}});
    s.commit({{"a.txt", "two"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  Scenario s;
};

TEST_P(LatestSnapshot, ShowsWhatTheOperationDidOnceItHasAnswered) {
  const Case& c = GetParam();
  if (c.arrange) c.arrange(s);
  auto failure = c.act(s);
  ASSERT_EQ(failure, "");
  // A refresh before this read would rebuild the states and let an operation that published
  // nothing pass.
  auto latest = s.ws->last_refresh();
  ASSERT_TRUE(latest);
  c.check(*latest);
}

std::string check_out(Scenario& s, std::vector<std::string> paths) {
  return failure_of(async::block_on(checkout::checkout(*s.ws, std::move(paths))));
}
std::string add_files(Scenario& s, std::vector<std::string> paths) {
  return failure_of(async::block_on(add::add(*s.ws, std::move(paths))));
}
std::string move_file(Scenario& s, std::string from, std::string to) {
  return failure_of(async::block_on(moves::move_paths(*s.ws, {std::move(from)}, std::move(to), false)));
}

const Case cases[] = {
    {"checkout", nullptr, [](Scenario& s) { return check_out(s, {"a.txt"}); },
     [](const StatesSnapshot& l) { EXPECT_TRUE(is<workspace::CheckedOutByMe>(l, "a.txt")); }},
    {"revert", [](Scenario& s) { ASSERT_EQ(check_out(s, {"a.txt"}), ""); },
     [](Scenario& s) { return failure_of(async::block_on(revert::revert(*s.ws, {"a.txt"}, false))); },
     [](const StatesSnapshot& l) { EXPECT_FALSE(state_in(l, "a.txt")); }},
    {"rollback", nullptr,
     [](Scenario& s) { return failure_of(async::block_on(rollback::rollback(*s.ws, "a.txt", first, false))); },
     [](const StatesSnapshot& l) {
       // Having no state doesn't tell which content is current, so the hashes in both the base and
       // the server's files must be those of "one", not "two".
       EXPECT_FALSE(state_in(l, "a.txt"));
       EXPECT_EQ(l.local.base->at("a.txt").hash, testing::content_id_of("one"));
       EXPECT_EQ(l.server_files->at("a.txt").hash, testing::content_id_of("one"));
     }},
    {"add", [](Scenario& s) { s.write("new.txt", "new"); }, [](Scenario& s) { return add_files(s, {"new.txt"}); },
     [](const StatesSnapshot& l) { EXPECT_TRUE(is<workspace::MarkedForAdd>(l, "new.txt")); }},
    {"delete", nullptr,
     [](Scenario& s) { return failure_of(async::block_on(delete_::delete_paths(*s.ws, {"a.txt"}))); },
     [](const StatesSnapshot& l) {
       EXPECT_TRUE(is<workspace::MarkedForDelete>(l, "a.txt"));
       // The mark comes from the changelist and this from the scan of the disk, so the published
       // snapshot has to reflect both halves of the delete.
       EXPECT_FALSE(l.scan->files.contains("a.txt"));
     }},
    {"move", nullptr, [](Scenario& s) { return move_file(s, "a.txt", "b.txt"); },
     [](const StatesSnapshot& l) { EXPECT_TRUE(is<workspace::MovedHere>(l, "b.txt")); }},
    {"split", [](Scenario& s) { ASSERT_EQ(move_file(s, "a.txt", "b.txt"), ""); },
     [](Scenario& s) { return failure_of(async::block_on(moves::split(*s.ws, "b.txt"))); },
     [](const StatesSnapshot& l) {
       // The single recorded move from a.txt to b.txt has to become two separate changes, so both
       // ends are checked.
       EXPECT_TRUE(is<workspace::MarkedForDelete>(l, "a.txt"));
       EXPECT_TRUE(is<workspace::MarkedForAdd>(l, "b.txt"));
     }},
    {"submit",
     [](Scenario& s) {
       s.write("new.txt", "new");
       ASSERT_EQ(add_files(s, {"new.txt"}), "");
     },
     [](Scenario& s) {
       return failure_of(async::block_on(submit::submit(*s.ws, {"new.txt"}, {"new.txt"}, "new file")));
     },
     [](const StatesSnapshot& l) {
       EXPECT_FALSE(state_in(l, "new.txt"));
       // Tells a submitted file from an add that was merely dropped, which would leave no state
       // either.
       EXPECT_TRUE(l.local.base->contains("new.txt"));
     }},
};

// The name becomes the end of the test's name, as in
// Operations/LatestSnapshot.ShowsWhatTheOperationDidOnceItHasAnswered/checkout, so each must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, LatestSnapshot, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace norvane::ops
