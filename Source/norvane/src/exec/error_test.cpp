// Exit codes, sentences and data of the executor's errors, and the envelope they become.
#include "exec/error.h"

#include <gtest/gtest.h>

#include "exec/exec.h"
#include "http.h"
#include "ops/ops.h"
#include "session.h"

namespace norvane::exec {
namespace {

TEST(ThrottleWait, RoundsUpToItsUnit) {
  // The cases sit on both sides of the limits 90 and 5400. UINT64_MAX - 3598 is the smallest count
  // for which adding 3599 before dividing would wrap, here to 0 hours; dividing first leaves
  // 5124095576030430 whole hours and 17 seconds, which round up to the number expected.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1 second"},
      {1, "1 second"},
      {89, "89 seconds"},
      {90, "2 minutes"},
      {5399, "90 minutes"},
      {5400, "2 hours"},
      {7201, "3 hours"},
      // The largest waits a server can name are still rounded up, never round to nothing.
      {UINT64_MAX, "5124095576030432 hours"},
      {UINT64_MAX - 3598, "5124095576030431 hours"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(wait_text(seconds), text) << seconds;
  // One noun for each ending that takes "es": "ch" and "s".
  EXPECT_EQ(count_noun(2, "match"), "2 matches");
  EXPECT_EQ(count_noun(3, "class"), "3 classes");
}

// One client error and what it must become; `data` is the expected value as JSON text, so "null"
// means no data.
struct ClientCase {
  const char* name;
  http::ClientError error;
  std::int32_t code;
  std::string message;  // empty: the error's own text
  std::string data;
};

TEST(ErrorFromClient, EachKindHasItsCodeAndData) {
  using CE = http::ClientError;
  const std::string not_signed_in(kNotSignedInText);
  // The 401 and 429 rows carry server messages that must not show up in the result, while the 403
  // and 404 rows must pass theirs on unchanged. Of the two trust errors, only the changed identity
  // has data. A wait of 120 is exactly two minutes, so nothing is rounded; a missing one falls
  // back to 30 seconds.
  const ClientCase cases[] = {
      {"unreachable", CE{CE::Transport{"http://h:1", "connection refused"}}, 4, "", "null"},
      {"upgrade", CE{CE::UpgradeRequired{"Update Norvane."}}, 4, "", "null"},
      {"untrusted", CE{http::TrustError{http::TrustError::Untrusted{"https://h:1"}}}, 4, "", "null"},
      {"changed", CE{http::TrustError{http::TrustError::IdentityChanged{"https://h:1", "AA:BB", "CC:DD"}}}, 4, "",
       R"({"expected":"AA:BB","fingerprint":"CC:DD"})"},
      {"401 with any message", CE{CE::Server{401, "token gone", "whatever", std::nullopt, {}}}, 3, not_signed_in,
       "null"},
      {"429 without a wait", CE{CE::Server{429, "slow down", "too-many-attempts", std::nullopt, {}}}, 6,
       "Signing in is paused after too many wrong passwords; try again in 30 seconds.", "null"},
      {"429 with a wait", CE{CE::Server{429, "slow down", "too-many-attempts", 120, {}}}, 6,
       "Signing in is paused after too many wrong passwords; try again in 2 minutes.", "null"},
      {"403", CE{CE::Server{403, "Only administrators can do that.", "forbidden", std::nullopt, {}}}, 1,
       "Only administrators can do that.", "null"},
      {"404", CE{CE::Server{404, "No such account.", "not-found", std::nullopt, {}}}, 1, "No such account.", "null"},
      {"unreadable", CE{CE::BadAnswer{"expected value at line 1 column 1"}}, 1, "", "null"},
  };
  for (const auto& c : cases) {
    ExecError e = error_from_client(c.error);
    EXPECT_EQ(e.code, c.code) << c.name;
    // Rows with an empty message are compared with the error's own text, so a change of wording in
    // that layer doesn't break this test.
    EXPECT_EQ(e.message, c.message.empty() ? c.error.text() : c.message) << c.name;
    EXPECT_EQ(json::to_json(e.data), c.data) << c.name;
  }
}

TEST(ErrorFromClient, SessionErrorsOwnTheirCodes) {
  using SE = norvane::session::SessionError;
  EXPECT_EQ(error_from_client(SE{SE::NotSignedIn{}}).code, 3);
  EXPECT_EQ(error_from_client(SE{SE::NotSignedIn{}}).message, kNotSignedInText);
  // 5400 is the first wait told in hours: one and a half, rounded up to 2.
  ExecError throttled = error_from_client(SE{SE::Throttled{"paused", 5400}});
  EXPECT_EQ(throttled.code, 6);
  EXPECT_EQ(throttled.message, "Signing in is paused after too many wrong passwords; try again in 2 hours.");
  SE wrong{SE::BadCredentials{"Wrong handle or password."}};
  // A wrong password is a refusal, code 1; code 3 is kept for having no session.
  EXPECT_EQ(error_from_client(wrong).code, 1);
  EXPECT_EQ(error_from_client(wrong).message, wrong.text());
  // A connection failure inside a session error keeps the connection's code.
  SE down{SE::Client{http::ClientError{http::ClientError::Transport{"http://h:1", "refused"}}}};
  EXPECT_EQ(error_from_client(down).code, 4);
}

TEST(ErrorFromOperation, EachKindHasItsCodeAndData) {
  using ops::OpError;
  using SE = norvane::session::SessionError;
  using CE = http::ClientError;
  // Each row wraps a different kind of failure. The session and client rows show that the inner
  // error's code comes through, and the store, transfer, disk and message rows all reach the
  // general case with code 1. Only the -f refusal carries data.
  const struct {
    const char* name;
    OpError error;
    std::int32_t code;
    std::string data;
  } cases[] = {
      {"session", OpError{SE{SE::NotSignedIn{}}}, 3, "null"},
      {"client", OpError{CE{CE::Transport{"http://h:1", "connection refused"}}}, 4, "null"},
      {"server refusal", OpError{CE{CE::Server{409, "Someone holds it.", "locked", std::nullopt, {}}}}, 1, "null"},
      {"store", OpError{store::StoreError::io("/x/state.db", "disk full")}, 1, "null"},
      {"transfer", OpError{transfer::TransferError{transfer::TransferError::Damaged{"a.txt"}}}, 1, "null"},
      {"disk", OpError::io("a.txt couldn't be written."), 1, "null"},
      {"message", OpError::message("Nothing to do."), 1, "null"},
      {"needs force", OpError::needs_force("Pass -f."), 1, R"({"needs":"force"})"},
  };
  for (const auto& c : cases) {
    ExecError e = error_from_operation(c.error);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(json::to_json(e.data), c.data) << c.name;
    // Code 3 is left out because its text is replaced by the fixed sign-in sentence, which is
    // checked after the loop.
    if (c.code != 3) {
      EXPECT_EQ(e.message, c.error.text()) << c.name;
    }
  }
  EXPECT_EQ(error_from_operation(OpError{SE{SE::NotSignedIn{}}}).message, kNotSignedInText);
}

TEST(Envelope, SuccessAndFailureForms) {
  // The data's keys are given as z, a and come out as a, z, while the envelope's own fields keep
  // the order code, ok, data, error. Both `data` and `error` are written in either form, so a
  // reader finds the same four fields on success and failure.
  EXPECT_EQ(envelope(json::Value(json::Value::Object{{"z", 1}, {"a", nullptr}})).serialize(),
            R"({"code":0,"ok":true,"data":{"a":null,"z":1},"error":null})");
  // What a front end should do next travels in `data`: here the field to ask for, below the need
  // for force. The codes differ too, 2 for a missing value and 1 for a refusal.
  EXPECT_EQ(envelope(std::unexpected(ExecError::ask("Need it.", "password"))).serialize(),
            R"({"code":2,"ok":false,"data":{"ask":"password"},"error":"Need it."})");
  EXPECT_EQ(envelope(std::unexpected(ExecError::needs_force("Pass -f."))).serialize(),
            R"({"code":1,"ok":false,"data":{"needs":"force"},"error":"Pass -f."})");
}

}  // namespace
}  // namespace norvane::exec
