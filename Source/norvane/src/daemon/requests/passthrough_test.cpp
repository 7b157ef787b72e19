/*
 * Sends requests through api() against a test server and checks which answers count as an outcome
 * and which as a failure. An HTTP status such as 404 is still an outcome, carrying status and
 * body; a reply too large to pass on, or a server with no signed-in user, is a failure. The
 * fixture blocks on each request, so a test can then read the server's own request record to see
 * how often it was really asked.
 */
#include <gtest/gtest.h>

#include "daemon/client.h"
#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/client.h"
#include "store/registry.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
namespace op = messages::op;

class PassThrough : public Served {
 protected:
  Passed pass(op::Api request) {
    auto task = api(state, std::move(request));
    return async::block_on(std::move(task));
  }
  // Counts account reads in the server's record since it started, so callers compare two counts. A
  // record that can't be read counts as 0.
  std::size_t account_reads() {
    std::size_t n = 0;
    for (const auto& r : server->requests().value_or(nlohmann::json::array()))
      if (r.value("method", "") == "GET" && r.value("target", "") == "/api/account") ++n;
    return n;
  }
};

TEST_F(PassThrough, AnswersEveryStatusAndResumesOnceOn401) {
  const std::string origin = server->http_origin();
  Passed ok = pass(op::Api{origin, "GET", "/api/account", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok.outcome) << ok.outcome.error().message;
  EXPECT_EQ(*ok.outcome->find("status")->if_u64(), 200u);
  EXPECT_NE(ok.outcome->find("body")->if_object(), nullptr);

  Passed missing = pass(op::Api{origin, "GET", "/api/no-such-thing", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(missing.outcome);
  EXPECT_EQ(*missing.outcome->find("status")->if_u64(), 404u);

  // A session the server no longer knows: one resume from the remembered sign-in, then the repeat.
  auto login = run({"login", "--server", origin, "--user", "boss", "--remember"});
  ASSERT_EQ(login.code, 0) << login.serialize();
  // Taken after the login, so that any account read the login makes stays out of the difference.
  const std::size_t before = account_reads();
  // Overwrites the session the login just stored with a made-up one, while the remembered sign-in
  // stays for the resume.
  state->engine->store()->store_session(origin, "boss", std::string(64, 'f'));
  Passed resumed = pass(op::Api{origin, "GET", "/api/account", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(resumed.outcome) << resumed.outcome.error().message;
  EXPECT_EQ(*resumed.outcome->find("status")->if_u64(), 200u);
  // One read refused with the made-up session plus one repeat after the resume; a second retry
  // would make it 3.
  EXPECT_EQ(account_reads() - before, 2u);
}

// A front end reads a reply line up to a cap and drops the connection past it, failing every request
// waiting on it with this one. An answer that can't fit is refused instead: a pack of chunks of
// control characters, each of which the answer writes as six, grows past the cap though the server
// sent less.
TEST_F(PassThrough, AnAnswerTooLargeForAReplyLineIsAFailure) {
  const auto root = link("Game", "game");
  // Three pieces hold cap/6 + 192 KiB in all. Written six for one they take cap + 1152 KiB, over
  // the cap by themselves, while the raw bytes are only about a sixth of it.
  const std::size_t piece = client::kLineCap / 18 + (64u << 10);
  std::string bytes;
  for (char c : {'\x01', '\x02', '\x03'}) bytes.append(piece, c);
  write(root / "big.bin", bytes);
  bytes = {};
  ASSERT_EQ(run({"add", "big.bin"}, root.string()).code, 0);
  auto submitted = run({"submit", "-m", "Big"}, root.string());
  ASSERT_EQ(submitted.code, 0) << submitted.serialize();
  auto registry = store::load_registry(dir / "settings");
  ASSERT_TRUE(registry);
  const std::string project = "/api/projects/" + registry->file.workspaces.back().projectId;
  const auto ask = [&](std::string method, std::string path, std::optional<json::Value> body) {
    return pass(op::Api{server->http_origin(), std::move(method), std::move(path), std::move(body), std::nullopt,
                        std::nullopt});
  };
  // Uses EXPECT because ASSERT can't return from a lambda that gives back a value; a failed
  // request yields an empty value instead.
  const auto body_of = [](const Passed& p) -> json::Value {
    EXPECT_TRUE(p.outcome) << p.outcome.error().message;
    return p.outcome ? *p.outcome->find("body") : json::Value();
  };

  const json::Value tree = body_of(ask("GET", project + "/tree", std::nullopt));
  ASSERT_NE(tree.find("files"), nullptr) << json::to_json(tree);
  // big.bin is the only file submitted, so the first entry is the one wanted.
  const std::string content = *tree.find("files")->if_array()->at(0).find("hash")->if_string();
  const json::Value manifests =
      body_of(ask("POST", project + "/contents/manifests",
                  json::Value(json::Value::Object{{"ids", json::Value(json::Value::Array{json::Value(content)})}})));
  json::Value::Array chunks;
  for (const auto& chunk : *manifests.find("manifests")->find(content)->find("chunks")->if_array())
    chunks.push_back(*chunk.find("hash"));
  // Counted before the array is moved into the request, for the failure message below.
  const std::size_t asked = chunks.size();

  Passed fetched = ask("POST", project + "/chunks/fetch",
                       json::Value(json::Value::Object{{"chunks", json::Value(std::move(chunks))}}));
  // The message dereferences the outcome, which is fine because it is built only when the
  // assertion fails, that is, when there is an outcome.
  ASSERT_FALSE(fetched.outcome) << asked << " chunks passed on, written in " << json::to_json(*fetched.outcome).size()
                                << " bytes";
  EXPECT_EQ(fetched.outcome.error().message, "the server's answer is too large to pass on");
  EXPECT_EQ(json::to_json(fetched.outcome.error().extra), "{}");
  // Failing on size must not be reported as a lost sign-in.
  EXPECT_FALSE(fetched.signed_out);
}

TEST_F(PassThrough, AServerWithoutAUserIsNotSignedInAndAnnounced) {
  Passed refused = pass(op::Api{"http://127.0.0.1:9", "GET", "/api/account", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message, "not signed in to that server");
  // The failure also names the origin, so the caller can tell which server the sign-in is missing
  // for.
  EXPECT_EQ(refused.signed_out, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace norvane::daemon::requests
