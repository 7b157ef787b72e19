/*
 * Checks what the API pass-through refuses, in which words, and how it reports a reply that breaks
 * off. Path rules are tested by calling check_api_path directly over a table. The tests of call
 * open a real store in a temporary folder named after the process id and run the task to its end
 * with block_on. One of them stops at the checks made before any connection, while the other
 * stores a session for a loopback RawServer and lets the request go through to it.
 */
#include "daemon/api/api.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "store/client.h"

namespace norvane::daemon::api {
namespace {

// Checks run in a fixed order: the /api/ prefix, the plain form of the path, the sign-in
// endpoints, then the query. A path with several faults gets the sentence of the first, so
// "/api//login" is reported as not plain rather than as signing in.
TEST(ApiPaths, RefusalsAndTheirSentences) {
  struct Case {
    std::string method, path, error;  // no error: accepted
  };
  for (const Case& c : {
           // Some accepted rows mark where a rule ends. "/api/sessionish" passes because session
           // is matched whole or before a slash, while login, setup and logout are matched as bare
           // prefixes, which is why "/api/loginx" is refused. "?name=%2e" passes because needless
           // escapes are looked for only ahead of the "?". "/api/projects/" passes because an
           // empty last segment is allowed.
           Case{"GET", "/api/projects?limit=5", ""},
           Case{"POST", "/api/projects/p1/locks", ""},
           Case{"GET", "/api/sessionish", ""},
           Case{"GET", "/api/files?name=%2e", ""},
           Case{"GET", "/API/projects", "'/API/projects' isn't part of the server's API"},
           Case{"GET", "/api", "'/api' isn't part of the server's API"},
           Case{"GET", "/api/a%2Eb", "'/api/a%2Eb' isn't a plain API path"},
           Case{"GET", "/api/a\\b", "'/api/a\\b' isn't a plain API path"},
           Case{"GET", "/api/./projects", "'/api/./projects' isn't a plain API path"},
           Case{"GET", "/api/x/..", "'/api/x/..' isn't a plain API path"},
           Case{"POST", "/api//login", "'/api//login' isn't a plain API path"},
           Case{"GET", "/api/projects//locks", "'/api/projects//locks' isn't a plain API path"},
           Case{"GET", "/api/projects/", ""},
           Case{"GET", "/api/projects\r\nHost: evil", "'/api/projects\r\nHost: evil' isn't a plain API path"},
           Case{"GET", "/api/pro jects", "'/api/pro jects' isn't a plain API path"},
           Case{"GET", "/api/projects#top", "'/api/projects#top' isn't a plain API path"},
           Case{"GET", "/api/caf\xc3\xa9", "'/api/caf\xc3\xa9' isn't a plain API path"},
           Case{"GET", "/api/a%zz", "'/api/a%zz' isn't a plain API path"},
           // The server reads an escaped letter as the letter: spelt so, the sign-in paths stay refused.
           Case{"POST", "/api/%6Cogout", "'/api/%6Cogout' isn't a plain API path"},
           Case{"GET", "/api/%73ession", "'/api/%73ession' isn't a plain API path"},
           Case{"POST", "/api/log%69n", "'/api/log%69n' isn't a plain API path"},
           Case{"GET", "/api/users/%7E%5F1", "'/api/users/%7E%5F1' isn't a plain API path"},
           Case{"GET", "/api/admin/users/%40lumo", ""},
           Case{"GET", "/api/files?name=%61", ""},
           Case{"GET", "/api/session", "signing in has its own requests"},
           Case{"POST", "/api/session/resume", "signing in has its own requests"},
           Case{"POST", "/api/logout", "signing in has its own requests"},
           Case{"POST", "/api/loginx", "signing in has its own requests"},
           Case{"POST", "/api/projects?x=1", "only a read may carry a query"},
           // Removing another person's device is the one query a write may carry: that path, that parameter.
           Case{"DELETE", "/api/devices/d1?owner=%40bo", ""},
           Case{"DELETE", "/api/devices/d%201?owner=bo.b-o_(1)", ""},
           Case{"DELETE", "/api/devices/d1", ""},
           Case{"DELETE", "/api/devices/d1?owner=", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?owner=bo&all=true", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?all=true&owner=bo", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?owner=bo;all=true", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?owner=a=b", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?owner=bo?x", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?owner=a+b", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?Owner=bo", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1?all=true", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/?owner=bo", "only a read may carry a query"},
           Case{"DELETE", "/api/devices?owner=bo", "only a read may carry a query"},
           Case{"DELETE", "/api/devices/d1/x?owner=bo", "only a read may carry a query"},
           Case{"DELETE", "/api/projects/p1/locks?owner=bo", "only a read may carry a query"},
           Case{"POST", "/api/devices/d1?owner=bo", "only a read may carry a query"},
           Case{"PATCH", "/api/devices/d1?owner=bo", "only a read may carry a query"},
       }) {
    const auto refused = check_api_path(c.method, c.path);
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, which is when refused holds a
      // value, so the dereference is never reached on an empty optional.
      EXPECT_FALSE(refused) << c.path << ": " << refused->message;
    } else {
      ASSERT_TRUE(refused) << c.path;
      EXPECT_EQ(refused->message, c.error);
      // Path refusals carry a sentence but no machine code, unlike the not-signed-in failure in
      // the next test.
      EXPECT_EQ(json::to_json(refused->extra), "{}");
    }
  }
}

// The rows follow the order of the checks in call: method, path, signed-in user, base64 body,
// content type. "HEAD" with "/nope" breaks two rules and shows that the method is judged first.
// All of these return before call asks the store for a client, so nothing has to listen on port 1.
TEST(ApiCall, RefusesBeforeAnyTraffic) {
  const auto folder = std::filesystem::temp_directory_path() / ("norvane-api-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto store = store::Store::open(folder);
  struct Case {
    // Call is filled by position: the std::nullopt in the rows skips the JSON body so that the
    // next string lands in body_base64 and the one after it in content_type. "YQ==" is valid
    // base64, which lets that row get as far as the content type check.
    Call call;
    bool signed_in;
    std::string error, extra;
  };
  for (const Case& c : {
           Case{{"get", "/api/projects"}, true, "'get' isn't a method the API uses", "{}"},
           Case{{"HEAD", "/nope"}, true, "'HEAD' isn't a method the API uses", "{}"},
           Case{{"GET", "/api/projects"}, false, "not signed in to that server", R"({"code":"not-signed-in"})"},
           Case{{"POST", "/api/projects", std::nullopt, "a=b"}, true, "bodyBase64 isn't base64", "{}"},
           Case{{"POST", "/api/projects", std::nullopt, "YQ==", "text/plain\r\nX-Evil: 1"},
                true,
                "contentType holds a character a header can't carry",
                "{}"},
       }) {
    if (!store) GTEST_SKIP() << store.error().text();
    std::optional<std::string> handle;
    // Without a handle call answers not-signed-in, even though an origin is given.
    if (c.signed_in) handle = "boss";
    auto op = call(**store, "http://127.0.0.1:1", handle, c.call);
    auto answer = async::block_on(std::move(op));
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_EQ(json::to_json(answer.error().extra), c.extra);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// A loopback server that gives each request the same raw answer and then closes the connection.
class RawServer {
 public:
  // The port is left at zero so that the system picks a free one, which getsockname then reads
  // back. The socket is already listening when the constructor returns, so a client may connect
  // before the thread reaches accept. If any step fails, no thread is started and port_ stays 0.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, and that ends the thread.
        if (c < 0) return;
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the request's headers, however the bytes are split,
        // or until the peer closes; a request body is not waited for.
        while (got.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the socket down first wakes a thread blocked in accept, so the join can finish. The
    // thread uses answer_ and fd_ through this and must be over before the members are destroyed.
    // It isn't joinable if the constructor gave up early.
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer whose body ends before its announced length is a connection cut off, worded and coded as
// any other failure to reach the server.
TEST(ApiCall, AnAnswerCutShortIsACutConnection) {
  const auto folder = std::filesystem::temp_directory_path() / ("norvane-api-cut-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto store = store::Store::open(folder);
  ASSERT_TRUE(store) << store.error().text();
  // Announces 100 bytes but sends 5 and closes. The status line arrives whole, so sending succeeds
  // with 200 and the failure comes up only while call reads the body.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
  (*store)->store_session(server.origin(), "boss", "tok");
  auto op = call(**store, server.origin(), std::string("boss"), Call{"GET", "/api/projects"});
  auto answer = async::block_on(std::move(op));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Can't reach " + server.origin() + " (the connection was cut off. Try again in a moment).");
  // The code comes from error_body, which gives "unreachable" for a transport error; the 200
  // already received is not passed on.
  EXPECT_EQ(json::to_json(answer.error().extra), R"({"code":"unreachable"})");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace norvane::daemon::api
