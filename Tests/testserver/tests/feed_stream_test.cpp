// The project feed's paging and epochs, the tree's paging and the /api/changes stream, over real sockets.
#include "project_fixture.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace testserver {
namespace {

using FeedAndStream = ProjectFixture;

// Percent-encodes text for use as a query value, byte by byte, leaving only letters, digits and
// -._~/ as they are. A space becomes %20, a plus %2B, and the two bytes of é become %C3%A9. The
// loop variable is unsigned because isalnum is undefined for negative values, and a sign-extended
// byte would print as more than two hex digits.
std::string encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Appends more events than one page holds, then follows the cursor: after=0 gives 1000 events and
// cursor 1000, and after=1000 gives the other 500. A position is exclusive, so asking after a
// cursor neither repeats nor skips an event.
TEST_F(FeedAndStream, FeedPagesByAThousandAndSnapshotsAcrossEpochs) {
  json events = json::array();
  for (int i = 0; i < 1500; ++i) events.push_back({{"kind", "note"}, {"n", i}});
  Answer appended = server->control("POST", "/_control/files/projects/" + project, {{"appendEvents", events}});
  ASSERT_EQ(appended.status, 200) << appended.body;

  json first = get(anna_desk, at("/feed?after=0")).json();
  ASSERT_EQ(first["events"].size(), 1000u);
  EXPECT_EQ(first["cursor"], 1000);
  EXPECT_EQ(first["events"][0]["n"], 0);
  json second = get(anna_desk, at("/feed?after=1000&epoch=e1")).json();
  EXPECT_EQ(second["events"].size(), 500u);
  EXPECT_EQ(second["cursor"], 1500);

  // The new epoch holds characters with a meaning of their own in a query, plus a non-ASCII
  // letter. Sent raw, the ampersand would cut the value short, hence encode() below.
  const std::string epoch = "e 2&+%\xc3\xa9";
  ASSERT_EQ(server->control("POST", "/_control/files/projects/" + project, {{"resetFeed", epoch}}).status, 200);
  json stale = get(anna_desk, at("/feed?after=1500&epoch=e1")).json();
  EXPECT_EQ(stale["snapshot"], true);
  EXPECT_EQ(get(anna_desk, at("/tree")).json()["epoch"], epoch);
  // The reset changes the epoch but keeps the numbering: 1500 is still the head, so the new epoch
  // gets an empty page where the old one got a snapshot.
  json current = get(anna_desk, at("/feed?after=1500&epoch=" + encode(epoch))).json();
  EXPECT_EQ(current["events"], json::array());
  EXPECT_EQ(get(anna_desk, at("/feed?after=1501")).json()["snapshot"], true);  // beyond the head
}

// With two files to a page, the five paths take three pages. They are added out of order and must
// come back by byte value: '1' (0x31), '9' (0x39), 'Z' (0x5A), 'a' (0x61), then 0xC3, so 1000
// comes before 900.
TEST_F(FeedAndStream, TreePagesByPathBytes) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"treePage", 2}}).status, 200);
  std::string id = push_content(anna_desk, "x");
  json changes = json::array();
  for (const char* p : {"900", "1000", "a b", "\xc3\xa9t\xc3\xa9", "Z"})
    changes.push_back({{"op", "add"}, {"path", p}, {"hash", id}, {"size", 1}});
  ASSERT_EQ(submit(anna_desk, changes).status, 200);
  std::vector<std::string> seen;
  std::string query;
  // The bound ends the walk even if the token stops advancing; the comparison below then fails
  // instead of the test hanging.
  for (int page = 0; page < 10; ++page) {
    json t = get(bo, at("/tree" + query)).json();
    for (const auto& f : t["files"]) seen.push_back(f["path"]);
    if (!t.contains("next")) break;
    query = "?after=" + encode(t["next"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1000", "900", "Z", "a b", "\xc3\xa9t\xc3\xa9"}));

  // The fault is set for one answer, so the same request is made twice. The page after 900 holds Z
  // and "a b", and its proper token is its last path, "a b".
  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"staleTreeNext", 1}}).status, 200);
  EXPECT_EQ(get(bo, at("/tree?after=900")).json()["next"], "900");  // a token that does not advance
  EXPECT_EQ(get(bo, at("/tree?after=900")).json()["next"], "a b");
}

// Reads an event stream on its own thread.
class StreamReader {
 public:
  // The thread starts in the body, not in the initializer list, because it uses mu_, cv_ and the
  // flags, which are declared after thread_ and so are constructed later. Get blocks that thread
  // for the life of the stream, while its callbacks hand over what they see under mu_.
  StreamReader(const std::string& origin, const std::string& token) : client_(origin) {
    // Longer than the ten seconds of the waits below, so a quiet stream does not time out during a
    // single wait.
    client_.set_read_timeout(30);
    thread_ = std::thread([this, token] {
      httplib::Headers headers = {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + token}};
      auto res = client_.Get(
          "/api/changes", headers,
          [&](const httplib::Response&) {
            // The server opened the stream before it answered the head.
            std::lock_guard lock(mu_);
            opened_ = true;
            cv_.notify_all();
            return !stop_;
          },
          [&](const char* data, std::size_t n) {
            std::lock_guard lock(mu_);
            // Data can arrive split at any byte, so it is gathered in one string and searched as a
            // whole, not chunk by chunk.
            text_.append(data, n);
            cv_.notify_all();
            return !stop_;
          });
      std::lock_guard lock(mu_);
      status_ = res ? res->status : 0;
      // Set however Get returned, so a refused or broken request counts as ended too.
      ended_ = true;
      cv_.notify_all();
    });
  }
  // The lock is released before stop and join, because the callbacks and the end of the thread
  // take mu_ too; joining while holding it would deadlock. Stopping the client breaks off a read
  // that is waiting for data, which would not look at stop_ until more bytes came.
  ~StreamReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }
  // Waits until the stream holds `needle`.
  bool wait_for(const std::string& needle) {
    // Searches everything received since the start, so text that came before the call also counts.
    // After ten seconds without it the answer is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return text_.find(needle) != std::string::npos; });
  }
  // Waits until the stream's head came: from then on the server tells it of every change.
  bool wait_open() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_; });
  }
  bool wait_end() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool stop_ = false, opened_ = false, ended_ = false;
  int status_ = 0;
};

// Waiting for hello before the checkout makes sure the stream is listening when the change
// happens. The logout uses the same token as the stream, so the stream must be told of it and then
// closed.
TEST_F(FeedAndStream, StreamSaysHelloChangedAndRevoked) {
  add_file(anna_desk, "a.txt", "a");
  StreamReader stream(server->http_origin(), bo);
  ASSERT_TRUE(stream.wait_for("event: hello\n"));
  ASSERT_EQ(post(anna_desk, at("/checkout"), {{"paths", {"a.txt"}}}).status, 200);
  EXPECT_TRUE(stream.wait_for("event: changed\ndata: {\"project\":\"" + project + "\"}\n\n"));
  ASSERT_EQ(post(bo, "/api/logout", {{"forgetDevice", false}}).status, 200);
  EXPECT_TRUE(stream.wait_for("event: revoked\n"));
  EXPECT_TRUE(stream.wait_end());
}

TEST_F(FeedAndStream, StreamCanStartWithoutHello) {
  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"noHello", 1}}).status, 200);
  add_file(anna_desk, "a.txt", "a");
  StreamReader stream(server->http_origin(), bo);
  // No hello will come here, so the head is the only sign that the stream is open; a checkout made
  // earlier could go unreported.
  ASSERT_TRUE(stream.wait_open());
  ASSERT_EQ(post(anna_desk, at("/checkout"), {{"paths", {"a.txt"}}}).status, 200);
  ASSERT_TRUE(stream.wait_for("event: changed\n"));
  EXPECT_TRUE(stream.text().starts_with("event: changed\n"));
}

// The reader is still connected while stop() runs, since its destructor comes only at the end of
// the test. Stopping therefore has to end the stream from the server's side.
TEST_F(FeedAndStream, AnOpenStreamDoesNotHoldUpStopping) {
  StreamReader stream(server->http_origin(), bo);
  ASSERT_TRUE(stream.wait_for("event: hello\n"));
  auto stopped = server->stop();
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stream.wait_end());
}

// One stream is allowed, and the first holds that place to the end of the test. A second session
// of the same account gets 503, while another account still gets in, so the count is kept per
// account and not per session or for the whole server.
TEST_F(FeedAndStream, StreamsPerAccountAreLimited) {
  ASSERT_EQ(server->control("POST", "/_control/files", {{"maxStreams", 1}, {"keepAliveMs", 100}}).status, 200);
  StreamReader first(server->http_origin(), anna_desk);
  ASSERT_TRUE(first.wait_for("event: hello\n"));
  Answer second = get(anna_laptop, "/api/changes");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.json()["code"], "too-many-streams");
  EXPECT_TRUE(first.wait_for(": keep-alive\n"));
  StreamReader other_account(server->http_origin(), bo);
  EXPECT_TRUE(other_account.wait_for("event: hello\n"));
}

}  // namespace
}  // namespace testserver
