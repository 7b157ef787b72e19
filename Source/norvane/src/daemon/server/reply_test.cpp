/*
 * Checks what a front end or plug-in is told: the machine keys of sign-in failures, whole reply
 * lines, the version verdicts with their refusal sentences, the welcome and the status of a path.
 * The first groups compare plain values with exact strings, so key order and number format are
 * part of the expected result. The welcome tests go through a service fixture instead: they write
 * a workspace list into its scratch settings folder and let the service state read it back.
 */
#include "daemon/server/reply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/messages/reply.h"
#include "daemon/server/testutil.h"
#include "engine.h"
#include "store/credentials.h"

namespace norvane::daemon::server {
namespace {

using session::SessionError;

// Turns the keys into text so that a table row can state the expected object as one literal; an
// object without keys comes out as {}.
std::string keys_of(SessionError error) {
  return json::to_json(error_keys(error));
}

TEST(ErrorKeys, EachSignInFailure) {
  // The three trust failures share one client error type and differ only in the inner alternative,
  // which decides the keys: two give untrusted, the third gives identity-changed with both
  // fingerprints.
  http::ClientError untrusted{http::TrustError{http::TrustError::Untrusted{"https://x"}}};
  http::ClientError unvouched{http::TrustError{http::TrustError::NotVouched{"https://x", "no"}}};
  http::ClientError changed{http::TrustError{http::TrustError::IdentityChanged{"https://x", "aa", "bb"}}};
  http::ClientError refused{http::ClientError::Transport{"x", "connection refused"}};
  // An expected {} stands for a failure that leaves the front end with just the sentence, as for
  // busy, a refused connection or a store failure. Throttled without a number gives retryAfter 30,
  // with 7 it gives 7.
  struct Case {
    SessionError error;
    const char* keys;
  } cases[] = {
      {{SessionError::BadCredentials{"no"}}, R"({"code":"bad-credentials"})"},
      {{SessionError::Throttled{"wait"}}, R"({"code":"throttled","retryAfter":30})"},
      {{SessionError::Throttled{"wait", 7}}, R"({"code":"throttled","retryAfter":7})"},
      {{SessionError::DeviceLimit{}}, R"({"code":"device-limit","devices":[]})"},
      {{SessionError::NotSignedIn{}}, R"({"code":"not-signed-in"})"},
      {{SessionError::Busy{}}, R"({})"},
      {{SessionError::BadSetupCode{"x"}}, R"({"code":"bad-setup-code"})"},
      {{SessionError::AlreadySetUp{"x"}}, R"({"code":"already-set-up"})"},
      {{SessionError::Client{untrusted}}, R"({"code":"untrusted"})"},
      {{SessionError::Client{unvouched}}, R"({"code":"untrusted"})"},
      {{SessionError::Client{changed}}, R"({"code":"identity-changed","expected":"aa","fingerprint":"bb"})"},
      {{SessionError::Client{refused}}, R"({})"},
      {{SessionError::StoreFailure{}}, R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.error), c.keys) << c.keys;
}

TEST(ReplyLines, KeysInByteOrder) {
  EXPECT_EQ(messages::Reply::ok_line(0, nullptr), R"({"data":null,"id":0,"ok":true})");
  // A null extra adds no keys, and a negative id is written back unchanged.
  EXPECT_EQ(failure_line(-3, {"nope", json::Value(nullptr)}), R"({"error":"nope","id":-3,"ok":false})");
  // The extra keys are sorted in among the reply's own: code lands before error, retryAfter after
  // ok.
  EXPECT_EQ(failure_line(4, {"slow down", error_keys({SessionError::Throttled{"slow down"}})}),
            R"({"code":"throttled","error":"slow down","id":4,"ok":false,"retryAfter":30})");
}

TEST(VersionRule, AgainstTheServiceVersion) {
  using V = VersionVerdict;
  // Two service versions are needed because the leading number matters: against 0.5.1 a client
  // 0.6.0 is already newer, while against 2.0.0 a client 2.9.1 is still compatible. The text 0.10
  // is expected to be older although 10 is above 5, the same verdict as for junk.
  const auto own = *protocol::version::parse("0.5.1");
  const auto two = *protocol::version::parse("2.0.0");
  struct Case {
    const char* client;
    protocol::Version own;
    V verdict;
  } cases[] = {
      {"0.5.7", own, V::Compatible},  {"0.5.0", own, V::Compatible}, {"0.6.0", own, V::ClientNewer},
      {"0.4.9", own, V::ClientOlder}, {"0.10", own, V::ClientOlder}, {"1.0.0", own, V::ClientNewer},
      {"junk", own, V::ClientOlder},  {"2.9.1", two, V::Compatible}, {"3.0.0", two, V::ClientNewer},
      {"1.9.9", two, V::ClientOlder},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_client_version(protocol::version::parse(c.client), c.own), c.verdict) << c.client;
}

TEST(VersionRule, TextsForOlderClients) {
  // The service version is left at its default here, so these literals have to follow whenever the
  // current version changes.
  EXPECT_EQ(old_client_text("desktop", "0.4.0"),
            "This app (0.4.0) is older than Norvane's background service (0.5.1), which a newer norvane command "
            "started; update the app.");
  // The kind is matched with its exact case: desktop gets the app's wording, Desktop the
  // command's.
  EXPECT_EQ(old_client_text("Desktop", "0.10"),
            "this norvane (0.10) is older than the running daemon (0.5.1); update it.");
  EXPECT_EQ(newer_client_text(), "the running daemon (0.5.1) is older than this program; restart it first.");
}

TEST(Welcome, ServersOnceAndMissingFolders) {
  testing::ServiceFixture f;
  auto a = f.entry("a", "https://one", "@bob");
  auto b = f.entry("b", "https://one", "@bob");
  auto c = f.entry("c", "https://one", "@carol");
  auto gone = f.entry("gone", "https://two", "@bob");
  // The fixture's entry() creates the folder, so it has to be removed again to get a listed
  // workspace without a root.
  std::filesystem::remove(gone.root);
  auto file = f.entry("file", "https://two", "@bob");
  std::filesystem::remove(file.root);
  // A regular file now stands where the folder was, which must count as missing too.
  std::ofstream(file.root) << "x";
  f.write_registry({a, b, c, gone, file}, store::Current{"https://one", "@bob"});
  f.state->engine->store()->store_session("https://one", "@carol", "token");

  const auto welcome = build_welcome(*f.state);
  EXPECT_EQ(welcome.daemonVersion, "0.5.1");
  // Five entries give three servers by host and user: a and b share one, gone and file share
  // another, and the current account adds no fourth.
  ASSERT_EQ(welcome.servers.size(), 3u);
  EXPECT_EQ(welcome.servers[0], (messages::ServerEntry{"https://one", "@bob", false, false}));
  // The stored session is what sets the first flag; @bob is the current account and still has it
  // false.
  EXPECT_EQ(welcome.servers[1], (messages::ServerEntry{"https://one", "@carol", true, false}));
  EXPECT_EQ(welcome.servers[2], (messages::ServerEntry{"https://two", "@bob", false, false}));
  ASSERT_EQ(welcome.workspaces.size(), 5u);
  EXPECT_EQ(welcome.workspaces[0],
            (messages::WorkspaceView{a.root, a.projectName, a.projectId, a.origin, a.handle, false}));
  EXPECT_TRUE(welcome.workspaces[3].missing);
  EXPECT_TRUE(welcome.workspaces[4].missing);
}

TEST(Welcome, UnreadableListGivesEmptyLists) {
  testing::ServiceFixture f;
  std::ofstream(f.settings() / "workspaces.json") << "{broken";
  const auto welcome = build_welcome(*f.state);
  // A list that can't be parsed empties both lists but leaves the rest of the welcome as usual.
  EXPECT_TRUE(welcome.servers.empty());
  EXPECT_TRUE(welcome.workspaces.empty());
  EXPECT_TRUE(welcome.ok);
  EXPECT_EQ(welcome.protocol, 2u);
}

TEST(PluginStatus, ForPath) {
  namespace fs = messages::file_status;
  // Without a state, the known flag alone decides between the two answers.
  EXPECT_TRUE(std::holds_alternative<fs::UpToDate>(file_status_for_path(std::nullopt, true)));
  EXPECT_TRUE(std::holds_alternative<fs::Unknown>(file_status_for_path(std::nullopt, false)));
  auto other = file_status_for_path(workspace::LockedByOther{"@dan", "Dan D."}, true);
  // Only the holder's handle reaches the plug-in, not the display name.
  EXPECT_EQ(json::to_json(messages::file_status_value(other)), R"({"holder":"@dan","status":"lockedByOther"})");
  auto outdated = file_status_for_path(workspace::Outdated{9, true}, true);
  EXPECT_EQ(std::get<fs::Outdated>(outdated).headRevision, 9u);
  EXPECT_TRUE(std::get<fs::Outdated>(outdated).withChanges);
  auto moved = file_status_for_path(workspace::MovedHere{"a", true, workspace::BlockedBy{"@e", "E"}}, true);
  EXPECT_EQ(std::get<fs::MovedHere>(moved).blockedBy, "@e");
}

}  // namespace
}  // namespace norvane::daemon::server
