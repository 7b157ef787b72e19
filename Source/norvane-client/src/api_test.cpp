/*
 * Checks the request side of the endpoint calls against an HTTP server running in the test
 * process: the path, query, headers and body each call sends, and how it ends when the server is
 * silent. The fixture's server records a request and then replies with whatever the test has set,
 * so a test sets the answer, blocks on the call and inspects the last record. Plain functions are
 * tested without a server. The stall tests run their own servers and change a process-wide limit,
 * which they put back before asserting.
 */
#include "api.h"

#include "http_testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace norvane::api {
namespace {

using norvane::testing::LocalServer;

TEST(ApiPaths, PlaceholdersAreOneEncodedSegment) {
  struct Case {
    std::string value;
    // No value means that segment() has to refuse the input.
    std::optional<std::string> segment;
  };
  // "../admin" is accepted because its slash is encoded, leaving one harmless segment, while a
  // bare ".." is refused. "é" becomes two escapes because it is two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"proj-1", "proj-1"},   {"@lumo", "%40lumo"}, {"a/b", "a%2Fb"},    {"../admin", "..%2Fadmin"},
      {"x?y#z", "x%3Fy%23z"}, {"100%", "100%25"},   {"a b", "a%20b"},    {"é", "%C3%A9"},
      {"v1.2_~", "v1.2_~"},   {"", std::nullopt},   {".", std::nullopt}, {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = segment(c.value);
    EXPECT_EQ(s.has_value(), c.segment.has_value()) << c.value;
    // EXPECT_EQ doesn't stop the test, so both sides are checked again before they are
    // dereferenced.
    if (s && c.segment) {
      EXPECT_EQ(*s, *c.segment);
    }
  }
  EXPECT_EQ(path("/api/admin/projects/{}/members/{}", {"p", "@a/b"}).value(), "/api/admin/projects/p/members/%40a%2Fb");
  // One refused value fails the whole path, so no partly filled path comes back.
  EXPECT_FALSE(path("/api/jobs/{}", {".."}));
}

TEST(ApiTimeouts, GrowOneSecondPerWhole32KiB) {
  using std::chrono::seconds;
  // Only whole blocks count: 32767 / 32768 is 0 and adds nothing, 32768 / 32768 is 1 and adds a
  // second.
  EXPECT_EQ(size_timeout(seconds(60), 32767), seconds(60));
  EXPECT_EQ(size_timeout(seconds(60), 32768), seconds(61));
  // A pack of 1 MiB: the allowance plus 60 s plus 32 s.
  EXPECT_EQ(size_timeout(seconds(10) + seconds(60), 1048576), seconds(10 + 92));
}

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
};

class ApiRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on a server thread, hence the lock around `seen`. The answer fields are read when a
    // request arrives, so a test can change them between calls.
    auto record = [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(m);
      seen.push_back({rq.method, rq.target, rq.body, rq.headers});
      rs.status = answer_status;
      if (!answer_location.empty()) rs.set_header("Location", answer_location);
      rs.set_content(answer_body, "application/json");
    };
    for (auto* route : {"/.*"}) {
      server.routes().Get(route, record);
      server.routes().Post(route, record);
      server.routes().Put(route, record);
      server.routes().Delete(route, record);
    }
    server.start();
    auto built = http::build_server_client(server.origin(), norvane::testing::plain_policy());
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // `sc`.
    ASSERT_TRUE(built);
    sc.emplace(std::move(*built));
  }
  // Returns a copy, so the result stays valid when a later request makes the vector grow. At least
  // one request must have been recorded, since back() on an empty vector is undefined.
  Seen last() {
    std::lock_guard lock(m);
    return seen.back();
  }
  static std::string header(const Seen& s, const std::string& k) {
    auto it = s.headers.find(k);
    return it == s.headers.end() ? "<none>" : it->second;
  }

  LocalServer server;
  std::mutex m;
  std::vector<Seen> seen;
  int answer_status = 200;
  std::string answer_body = "{}";
  std::string answer_location;
  std::optional<http::ServerClient> sc;
};

TEST_F(ApiRequests, QueriesAreEncodedAndPathValuesAreSegments) {
  answer_body = R"({"events":[],"cursor":5,"epoch":"e"})";
  (void)async::block_on(feed(*sc, "t", "p1", 5, std::nullopt));
  EXPECT_EQ(last().target, "/api/projects/p1/feed?after=5");
  (void)async::block_on(feed(*sc, "t", "p1", 5, std::string("a b/c~")));
  // The query encoding is looser than the one for path segments: the space becomes %20, but the
  // slash stays as it is, where a segment would turn it into %2F.
  EXPECT_EQ(last().target, "/api/projects/p1/feed?after=5&epoch=a%20b/c~");
  EXPECT_EQ(header(last(), "Authorization"), "Bearer t");

  answer_body = "{}";
  (void)async::block_on(tree(*sc, "t", "p/1", std::nullopt));
  EXPECT_EQ(last().target, "/api/projects/p%2F1/tree");
  (void)async::block_on(revision(*sc, "t", "p1", 7, 40));
  EXPECT_EQ(last().target, "/api/projects/p1/revisions/7?after=40");

  std::size_t before = seen.size();
  auto refused = async::block_on(locks(*sc, "t", ".."));
  ASSERT_FALSE(refused);
  // A path that can't be built is reported as a Transport error, through the same result as a
  // failed request.
  EXPECT_NE(std::get_if<http::ClientError::Transport>(&refused.error().v), nullptr);
  EXPECT_EQ(seen.size(), before);  // nothing was sent
}

TEST_F(ApiRequests, BodiesAndTheirTypes) {
  answer_body = R"({"ok":true,"refused":[]})";
  auto checked = async::block_on(check_submit(*sc, "t", "p1", "s1", std::chrono::seconds(30)));
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(last().target, "/api/projects/p1/submits/s1/check");
  // A check has no payload, yet its body is the JSON value null and not empty.
  EXPECT_EQ(last().body, "null");

  answer_body = "{}";
  ASSERT_TRUE(async::block_on(upload_pack(*sc, "t", "p1", std::string("\x01\x02\x03", 3), std::chrono::seconds(1))));
  EXPECT_EQ(last().target, "/api/projects/p1/chunks");
  EXPECT_EQ(header(last(), "Content-Type"), "application/vnd.norvane.pack");
  EXPECT_EQ(header(last(), "Content-Length"), "3");

  ASSERT_TRUE(async::block_on(put_part(*sc, "t", UploadKind::Backup, "u1", 3, "bytes")));
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().target, "/api/admin/backup-uploads/u1/chunks/3");
  // Unlike a pack, a part is sent as bare bytes with no content type.
  EXPECT_EQ(header(last(), "Content-Type"), "<none>");

  ASSERT_TRUE(async::block_on(abandon_submit(*sc, "t", "p1", "s1")));
  EXPECT_EQ(last().method, "DELETE");
}

TEST_F(ApiRequests, DownloadsAreRedirectsReadByTheCallerAndResumeWithARange) {
  answer_status = 302;
  answer_location = "http://storage.example/obj";
  auto first = async::block_on(build_download(*sc, "t", "0123456789abcdef", 0));
  // A 302 counts as success here, and the redirect isn't followed: the caller gets the status and
  // the Location.
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status(), 302);
  EXPECT_EQ(first->header("location"), "http://storage.example/obj");
  // Offset 0 asks for the whole file, so no Range is sent; 1000 below gives the open-ended
  // "bytes=1000-".
  EXPECT_EQ(header(last(), "Range"), "<none>");
  // (The little test server answers the range itself; only the request matters here.)
  (void)async::block_on(backup_download(*sc, "t", "nightly.tar", 1000));
  EXPECT_EQ(last().target, "/api/admin/backups/nightly.tar/download");
  EXPECT_EQ(header(last(), "Range"), "bytes=1000-");
}

TEST(ApiStall, RequestsWithoutATimeOutStillFailWhenNothingMoves) {
  // The answer comes only once the client has given up on it.
  std::promise<void> give_up;
  std::shared_future<void> given_up = give_up.get_future().share();
  LocalServer server;
  server.routes().Delete(
      ".*", [given_up](const httplib::Request&, httplib::Response&) { given_up.wait_for(std::chrono::seconds(60)); });
  server.start();
  auto sc = http::build_server_client(server.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc);
  set_stall_limit_for_testing(std::chrono::seconds(1));
  auto r = async::block_on(abandon_submit(*sc, "t", "p1", "s1"));
  // Lets the handler return now instead of sitting out its 60 s. This and the limit's reset come
  // before the assertions, because a failed ASSERT leaves the function at once.
  give_up.set_value();
  set_stall_limit_for_testing(std::chrono::seconds(60));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("didn't answer in time"));
}

TEST(ApiStall, AnErrorAnswerWhoseBodyStallsStillEnds) {
  // The change stream has no time-out; its error answer's body stalls after a few bytes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LocalServer server;
  server.routes().Get("/api/changes", [released](const httplib::Request&, httplib::Response& rs) {
    rs.status = 503;
    rs.set_chunked_content_provider("application/json", [released](std::size_t offset, httplib::DataSink& sink) {
      // The provider is called again with the offset reached so far: the first call sends 9 bytes,
      // the next arrives with offset 9 and blocks. Its 20 s outlast the 10 s the test waits, so a
      // call that ends in time can't owe that to the body being finished.
      if (offset == 0) {
        sink.write("{\"error\":", 9);
        return true;
      }
      released.wait_for(std::chrono::seconds(20));
      sink.done();
      return true;
    });
  });
  server.start();
  auto sc = http::build_server_client(server.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(sc);
  set_stall_limit_for_testing(std::chrono::seconds(1));
  // Runs on its own thread so that the test can bound the wait and fail instead of hanging.
  auto call = std::async(std::launch::async, [&] { return async::block_on(changes(*sc, "t")); });
  bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Must come before the ASSERT below: the destructor of a std::async future blocks until its call
  // has ended.
  release.set_value();
  set_stall_limit_for_testing(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the error answer's body was waited for without a limit";
  auto r = call.get();
  ASSERT_FALSE(r);
  // The status arrived before the stall, so the error is still the server's 503 even though its
  // body was cut short.
  ASSERT_NE(r.error().server(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().server()->status, 503);
}

}  // namespace
}  // namespace norvane::api
