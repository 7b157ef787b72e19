/*
 * Tests the HTTP client against real servers on loopback, from the transport layer up to the typed
 * JSON calls. Most tests register routes, start a LocalServer, build a client for its origin and
 * run a coroutine to its end with async::block_on. Route handlers run on the server's threads, so
 * what they record is guarded by a mutex or kept in atomics. Handlers that must outwait the client
 * hang on a future, which the test releases before its first fatal assertion. The tests of error
 * sentences, encoding and storage address checks send nothing.
 */
#include "http.h"

#include "http_testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace norvane::http {
namespace {

using norvane::testing::LocalServer;
using ::testing::HasSubstr;

// Ready-made bundle for servers without TLS; its certificate record is null, so failures are
// reported as Transport errors.
ServerClient plain_client(const LocalServer& s) {
  auto sc = build_server_client(s.origin(), norvane::testing::plain_policy());
  EXPECT_TRUE(sc.has_value());
  return std::move(*sc);
}

// Repeats the fallback sentence of send_checked, which is used when the body holds no string
// "error"; the two must be changed together.
std::string status_sentence(int status) {
  return "The server answered with an error (HTTP " + std::to_string(status) + "); try again in a moment.";
}

// One row of the answer table: what the server sends, then what send_checked should make of it.
// The rows are filled by position, so the order of the fields matters.
struct AnswerCase {
  std::string name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Expected outcome of send_checked.
  bool ok;
  std::string message;
  std::string code;
  std::optional<std::uint64_t> retry_after;
  // For such a row just the message is compared, since UpgradeRequired carries nothing else.
  bool upgrade = false;
  // True where the body couldn't be used as JSON. A body that parses but lacks the expected keys,
  // such as "[1,2]", is kept and isn't null.
  bool null_body = false;
};

// Each row is served under its own index and requested once, so statuses, header waits and body
// waits are checked through a real exchange.
TEST(SendChecked, SortsAnswersIntoSuccessAndServerErrors) {
  // The padding alone is 1 MiB, so with the JSON around it the body passes the limit. It is valid
  // JSON with an "error", which shows that the fallback sentence comes from the size and not from
  // the content.
  const std::string big = "{\"error\":\"x\",\"pad\":\"" + std::string(1 << 20, 'a') + "\"}";
  const std::vector<AnswerCase> cases = {
      {"399 passes", 399, {}, "", true, "", "", std::nullopt},
      {"302 passes without following", 302, {{"Location", "/elsewhere"}}, "", true, "", "", std::nullopt},
      {"400 fails", 400, {}, "", false, status_sentence(400), "", std::nullopt, false, true},
      {"empty 404", 404, {}, "", false, status_sentence(404), "", std::nullopt, false, true},
      {"html 502", 502, {}, "<html>bad gateway</html>", false, status_sentence(502), "", std::nullopt, false, true},
      {"html 502 with wait", 502, {{"Retry-After", "9"}}, "<html/>", false, status_sentence(502), "", 9, false, true},
      {"server sentence and code",
       409,
       {},
       R"({"error":"It is locked.","code":"locked"})",
       false,
       "It is locked.",
       "locked",
       std::nullopt},
      {"header wins over body",
       429,
       {{"Retry-After", "120"}},
       R"({"retryAfter":5})",
       false,
       status_sentence(429),
       "",
       120},
      {"plus and spaces", 429, {{"Retry-After", " +7 "}}, "{}", false, status_sentence(429), "", 7},
      {"negative header", 429, {{"Retry-After", "-1"}}, R"({"retryAfter":5})", false, status_sentence(429), "", 5},
      {"fraction header", 429, {{"Retry-After", "1.5"}}, R"({"retryAfter":5})", false, status_sentence(429), "", 5},
      {"date header",
       429,
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "{}",
       false,
       status_sentence(429),
       "",
       std::nullopt},
      {"overflowing header",
       429,
       {{"Retry-After", "18446744073709551616"}},
       R"({"retryAfter":5})",
       false,
       status_sentence(429),
       "",
       5},
      {"body wait", 503, {}, R"({"retryAfter":30})", false, status_sentence(503), "", 30},
      {"fraction wait", 503, {}, R"({"retryAfter":30.0})", false, status_sentence(503), "", std::nullopt},
      {"negative wait", 503, {}, R"({"retryAfter":-3})", false, status_sentence(503), "", std::nullopt},
      {"text wait", 503, {}, R"({"retryAfter":"30"})", false, status_sentence(503), "", std::nullopt},
      {"numbers for error and code", 500, {}, R"({"error":5,"code":7})", false, status_sentence(500), "", std::nullopt},
      {"array body", 500, {}, R"([1,2])", false, status_sentence(500), "", std::nullopt},
      {"upgrade",
       426,
       {},
       R"({"error":"Update Norvane.","code":"old","retryAfter":4})",
       false,
       "Update Norvane.",
       "",
       std::nullopt,
       true},
      {"error body over 1 MiB is not read as JSON",
       500,
       {},
       big,
       false,
       status_sentence(500),
       "",
       std::nullopt,
       false,
       true},
  };
  LocalServer server;
  std::atomic<int> which{0};
  // The index in the path picks the row, so one route serves the whole table. The table is
  // declared before the server and therefore outlives its handlers.
  server.routes().Get(R"(/api/case/(\d+))", [&](const httplib::Request& rq, httplib::Response& rs) {
    const AnswerCase& c = cases.at(std::stoul(rq.matches[1]));
    rs.status = c.status;
    for (const auto& [k, v] : c.headers) rs.set_header(k, v);
    rs.set_content(c.body, "application/json");
  });
  server.start();
  ServerClient sc = plain_client(server);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const AnswerCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = async::block_on(send_checked(sc, request(sc, "GET", "/api/case/" + std::to_string(i))));
    // Fatal, because the lines below read either the value or the error and must know which one is
    // there.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->status(), c.status);
      continue;
    }
    if (c.upgrade) {
      auto* u = std::get_if<ClientError::UpgradeRequired>(&r.error().v);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->message, c.message);
      continue;
    }
    const auto* s = r.error().server();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status, c.status);
    EXPECT_EQ(s->message, c.message);
    // A server error's own message is the user's sentence, with nothing added.
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->retry_after, c.retry_after);
    // Tells a body that was read, even one without useful keys, from one that was dropped.
    EXPECT_EQ(s->body.is_null(), c.null_body);
  }
  (void)which;
}

// All three routes answer 200, so send_checked is content and the outcome depends on reading the
// body as JSON.
TEST(CallJson, DecodesOrReportsUnreadableAnswers) {
  LocalServer server;
  server.routes().Get("/api/empty",
                      [](const httplib::Request&, httplib::Response& rs) { rs.set_content("", "text/plain"); });
  server.routes().Get("/api/value", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"a":[1,2]} )", "application/json");
  });
  server.routes().Get("/api/trailing", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(R"({"a":1} x)", "application/json");
  });
  server.start();
  ServerClient sc = plain_client(server);

  // An empty body is no JSON value, so even a successful status ends in BadAnswer.
  auto empty = async::block_on(call_json<json::Value>(sc, "GET", "/api/empty"));
  ASSERT_FALSE(empty);
  auto* bad = std::get_if<ClientError::BadAnswer>(&empty.error().v);
  ASSERT_NE(bad, nullptr);
  EXPECT_THAT(empty.error().text(), HasSubstr("The server's answer couldn't be read ("));
  EXPECT_THAT(empty.error().text(), HasSubstr("Check that the address is a Norvane server's."));

  // White space after the value is allowed.
  auto value = async::block_on(call_json<json::Value>(sc, "GET", "/api/value"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->find("a")->is_array());

  // Other text after a complete value makes the whole answer unreadable; the part that parsed
  // isn't returned.
  auto trailing = async::block_on(call_json<json::Value>(sc, "GET", "/api/trailing"));
  ASSERT_FALSE(trailing);
  EXPECT_NE(std::get_if<ClientError::BadAnswer>(&trailing.error().v), nullptr);
}

// Sends one POST with a token and a body, then 19 bare GETs, and compares the headers that
// arrived.
TEST(CallJson, StampsOnlyItsOwnHeadersAndReusesOneConnection) {
  LocalServer server;
  std::mutex m;
  std::vector<httplib::Headers> seen;
  std::vector<std::string> bodies;
  auto record = [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    seen.push_back(rq.headers);
    bodies.push_back(rq.body);
    rs.set_content("{}", "application/json");
  };
  server.routes().Post("/api/echo", record);
  server.routes().Get("/api/echo", record);
  server.start();
  ServerClient sc = plain_client(server);

  json::Value::Object o;
  o.emplace("b", json::Value(1));
  ASSERT_TRUE(async::block_on(call_json<json::Value, json::Value>(sc, "POST", "/api/echo", "tok", json::Value(o))));
  // Together with the POST this makes the 20 requests expected below. They run in turn, so one
  // kept connection can serve them all.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(async::block_on(call_json<json::Value>(sc, "GET", "/api/echo")));

  ASSERT_EQ(seen.size(), 20u);
  auto get = [](const httplib::Headers& h, const std::string& k) -> std::string {
    auto it = h.find(k);
    return it == h.end() ? "<none>" : it->second;
  };
  // This text has to follow protocol::version::kCurrentText, from which the header is filled.
  EXPECT_EQ(get(seen[0], "X-Norvane-Client"), "0.5.1");
  EXPECT_EQ(get(seen[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(get(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(bodies[0], R"({"b":1})");
  // Neither the token nor the content type of the POST may carry over to the next request on the
  // same connection.
  EXPECT_EQ(get(seen[1], "Authorization"), "<none>");
  EXPECT_EQ(get(seen[1], "Content-Type"), "<none>");
  // HTTP libraries tend to add these on their own, as curl does with Accept; the client has to
  // hold them back.
  for (const auto& h : seen) {
    EXPECT_EQ(get(h, "Accept"), "<none>");
    EXPECT_EQ(get(h, "User-Agent"), "<none>");
    EXPECT_EQ(get(h, "Expect"), "<none>");
  }
  EXPECT_EQ(sc.api.stats().connections_opened, 1u);
}

// Covers a server that is too slow and a port where nothing listens; both must end in a Transport
// error with the matching advice.
TEST(CallJson, FailuresToReachTheServerAreTransportErrorsWithAdvice) {
  // The slow answer comes only once the client has given up on it.
  std::promise<void> give_up;
  // A shared future, since the handler is stored in a copyable function object and a plain future
  // can't be copied.
  std::shared_future<void> given_up = give_up.get_future().share();
  LocalServer server;
  server.routes().Get("/api/slow", [given_up](const httplib::Request&, httplib::Response& rs) {
    // The bound lets the handler end even if the test never fulfils the promise.
    given_up.wait_for(std::chrono::seconds(60));
    rs.set_content("{}", "application/json");
  });
  server.start();
  ServerClient sc = plain_client(server);

  // The 200 ms run out while the handler still waits, so the answer can't win the race.
  auto slow = async::block_on(call_json_with_timeout<json::Value>(sc, "GET", "/api/slow", std::nullopt, NoBody{},
                                                                  std::chrono::milliseconds(200)));
  // Released before the assertions: one that fails returns at once, and the server's shutdown
  // could otherwise wait for the handler.
  give_up.set_value();
  ASSERT_FALSE(slow);
  ASSERT_NE(std::get_if<ClientError::Transport>(&slow.error().v), nullptr);
  EXPECT_EQ(slow.error().text(), "Can't reach " + server.origin() +
                                     " (it didn't answer in time. Check your network connection, and that the "
                                     "server is running).");

  // A port nobody listens on.
  int port = 0;
  {
    // Starting and dropping a server yields a port that was free a moment ago and now has no
    // listener.
    LocalServer gone;
    gone.start();
    port = gone.port();
  }
  auto closed = build_server_client("http://127.0.0.1:" + std::to_string(port), norvane::testing::plain_policy());
  ASSERT_TRUE(closed);
  auto refused = async::block_on(call_json<json::Value>(*closed, "GET", "/api/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Can't reach http://127.0.0.1:" + std::to_string(port) +
                                        " (nothing is answering there. Check that the server is running, and that "
                                        "the address is right).");
  // Being refused says nothing about certificates, so callers that look for a trust problem find
  // none.
  EXPECT_EQ(refused.error().trust(), nullptr);
}

// A loopback port whose listener takes each connection and closes it at once, before any TLS byte.
class ClosingListener {
 public:
  // Binds and listens before the thread starts, so origin() names a working port as soon as the
  // object exists.
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
    // then writes the chosen port back into a.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
    // Copies the descriptor into the thread, which then has no need to touch the object's members.
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;  // shut down
        ::close(c);
      }
    });
  }
  // The order matters. shutdown makes the blocked accept fail, which ends the thread; the
  // descriptor is closed after the join, since an earlier close could let its number be reused
  // while the thread still calls accept on it.
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A server that hangs up during the TLS handshake cut the connection: the person is told so, not
// shown the TLS library's own words.
TEST(CallJson, AConnectionClosedDuringTheHandshakeIsACutConnection) {
  ClosingListener listener;
  const std::string cut = "Can't reach " + listener.origin() + " (the connection was cut off. Try again in a moment).";
  // Runs both ways of trusting a server. No certificate ever arrives, so the pin "AA" is not
  // compared with anything, and neither policy may report a trust error.
  for (const auto& policy : {norvane::testing::pin_policy("AA"), norvane::testing::ca_policy()}) {
    SCOPED_TRACE(policy.kind == tls::TrustPolicy::Kind::Pin ? "pinned" : "certificate authorities");
    auto sc = build_server_client(listener.origin(), policy);
    ASSERT_TRUE(sc);
    auto answer = async::block_on(call_json<json::Value>(*sc, "GET", "/api/server"));
    ASSERT_FALSE(answer);
    ASSERT_NE(std::get_if<ClientError::Transport>(&answer.error().v), nullptr) << answer.error().text();
    EXPECT_EQ(answer.error().text(), cut);
  }
  // The probe used before a server is trusted meets the same hang-up; its error text must lead to
  // the same advice.
  auto probe = async::block_on(tls::probe_server(listener.origin(), true));
  ASSERT_FALSE(probe);
  EXPECT_EQ(describe_connect_error(listener.origin(), probe.error()), cut);
}

// Every request a test server got, as "METHOD target [Authorization]".
struct RequestLog {
  // Answers every GET and POST path with "{}", so a request that slips through is logged and
  // succeeds instead of ending in a 404.
  void attach(LocalServer& server) {
    auto record = [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(m);
      auto auth = rq.headers.find("Authorization");
      // Uses the target as it stood on the request line, before decoding, so "%2e%2e" stays
      // visible in the log.
      lines.push_back(rq.method + " " + rq.target + (auth == rq.headers.end() ? "" : " " + auth->second));
      rs.set_content("{}", "application/json");
    };
    server.routes().Get(".*", record);
    server.routes().Post(".*", record);
  }
  // Returns a copy taken under the lock, so the caller can compare it while handlers may still be
  // adding lines.
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// First sends what must be refused and checks that no server heard it, then sends paths that look
// odd but are allowed.
TEST(Requests, UnsafeHeaderValuesAndPathsOffTheOriginAreRefusedBeforeSending) {
  LocalServer server, other;
  RequestLog seen, seen_other;
  seen.attach(server);
  seen_other.attach(other);
  server.start();
  other.start();
  ServerClient sc = plain_client(server);
  struct Case {
    std::string name;
    std::string path;
    std::string token;
  };
  // The token with a NUL is given its length, 8, because the literal would otherwise end after
  // "tok". Appended to the origin, the "@" path would make the real server user information and
  // the other listener the host.
  const std::vector<Case> cases = {
      {"token with CR LF", "/api/x", "tok\r\nX-Injected: 1"},
      {"token with LF", "/api/x", "tok\nX-Injected: 1"},
      {"token with CR", "/api/x", "tok\rX"},
      {"token with NUL", "/api/x", std::string("tok\0tail", 8)},
      {"path naming another listener", "@127.0.0.1:" + std::to_string(other.port()) + "/api/x", "secret"},
      {"path without a leading slash", "api/x", "secret"},
      {"empty path", "", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = async::block_on(call_json<json::Value>(sc, "POST", c.path, c.token));
    EXPECT_FALSE(r);
    // There is no error to look at when a request wrongly succeeds, so the case ends here.
    if (r) continue;
    EXPECT_NE(std::get_if<ClientError::Transport>(&r.error().v), nullptr) << r.error().text();
    // The sentence may be shown or logged, so the token must not appear in it.
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("secret")));
  }
  // Both logs are needed: one shows that the request wasn't sent at all, the other that it didn't
  // reach the listener named in the path.
  EXPECT_THAT(seen.all(), ::testing::IsEmpty());
  EXPECT_THAT(seen_other.all(), ::testing::IsEmpty());

  // Paths go out exactly as given: dot segments are the server's to judge.
  for (std::string path : {"/api/a/../b", "/api/./c", "/api/%2e%2e/d"})
    ASSERT_TRUE(async::block_on(call_json<json::Value>(sc, "GET", path, "t"))) << path;
  // The list is exact, so it also shows that none of the refused requests arrived late.
  EXPECT_THAT(seen.all(), ::testing::ElementsAre("GET /api/a/../b Bearer t", "GET /api/./c Bearer t",
                                                 "GET /api/%2e%2e/d Bearer t"));
}

TEST(Requests, BodilessPutsAndPatchesCarryAZeroLength) {
  LocalServer server;
  std::mutex m;
  std::vector<std::string> lengths;
  auto record = [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    // A missing header reads as an empty string, which is why the DELETE without a length is
    // expected as "DELETE " with a trailing space.
    lengths.push_back(rq.method + " " + rq.get_header_value("Content-Length"));
    rs.set_content("{}", "application/json");
  };
  server.routes().Put("/api/x", record);
  server.routes().Patch("/api/x", record);
  server.routes().Delete("/api/x", record);
  server.start();
  ServerClient sc = plain_client(server);
  // Without the length the server waits for a body until the connection closes; the time-out ends that.
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    auto answer = async::block_on(
        call_json_with_timeout<json::Value>(sc, method, "/api/x", std::nullopt, NoBody{}, std::chrono::seconds(5)));
    EXPECT_TRUE(answer) << method << ": " << answer.error().text();
  }
  std::lock_guard lock(m);
  // DELETE states no length: a server takes a request without one as having no body.
  EXPECT_EQ(lengths, (std::vector<std::string>{"PUT 0", "PATCH 0", "DELETE "}));
}

// A secure server redirects once to itself and once to a plain server; the first must be followed,
// the second must fail.
TEST(Requests, TransfersFollowRedirectsOnlyWhileTheyStayOnHttps) {
  auto cert = norvane::testing::make_cert("Redirecting Server");
  LocalServer secure(&cert), plain;
  RequestLog seen_plain;
  seen_plain.attach(plain);
  plain.start();
  std::mutex m;
  std::vector<std::string> secure_bodies;
  // Status 307 asks for the same method and body again, so following it would send the pack in
  // clear text to the plain server.
  secure.routes().Post("/api/to-plain", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 307;
    rs.set_header("Location", plain.origin() + "/api/sink");
  });
  secure.routes().Post("/api/to-secure", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 307;
    rs.set_header("Location", "/api/sink");
  });
  secure.routes().Post("/api/sink", [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    secure_bodies.push_back(rq.body);
    rs.set_content("{}", "application/json");
  });
  secure.start();
  // Pins the certificate just made, which no authority has signed.
  auto sc = build_server_client(secure.origin(), norvane::testing::pin_policy(cert.fingerprint));
  ASSERT_TRUE(sc);
  // Returns the final status, or nullopt for an error of whatever kind.
  auto post = [&](std::string path) {
    Request rq = transfer_request(*sc, "POST", path, "tok");
    rq.inner.body = "pack bytes";
    rq.inner.timeout = std::chrono::seconds(10);
    auto r = async::block_on(send_checked(*sc, std::move(rq)));
    return r ? std::optional<int>(r->status()) : std::nullopt;
  };
  EXPECT_EQ(post("/api/to-secure"), 200);
  // The body has to be sent a second time after the redirect, and in full.
  EXPECT_EQ(secure_bodies, std::vector<std::string>{"pack bytes"});
  // The forbidden redirect is an error. Handing back the 307 itself would count as a success, as
  // send_checked passes statuses up to 399.
  EXPECT_EQ(post("/api/to-plain"), std::nullopt);
  EXPECT_THAT(seen_plain.all(), ::testing::IsEmpty());
}

// A transfer moved elsewhere is made again there with its method and body, and its token stays with
// the server it was given for.
TEST(Requests, TransfersKeepTheirMethodAndBodyAcrossRedirects) {
  LocalServer other;
  std::mutex m;
  std::vector<std::string> other_seen;
  other.routes().Post("/api/sink", [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    // Notes just whether a token came along, since that is what must change when the redirect
    // leaves the server.
    other_seen.push_back(rq.has_header("Authorization") ? "token" : "no token");
    rs.set_content("{}", "application/json");
  });
  other.start();
  LocalServer server;
  std::vector<std::string> sink;
  auto record = [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    sink.push_back(rq.method + " " + rq.body);
    rs.set_content("{}", "application/json");
  };
  server.routes().Post("/api/sink", record);
  server.routes().Get("/api/sink", record);
  // The path names the status to answer with, so one route covers every kind of redirect.
  server.routes().Post(R"(/api/moved/(\d+))", [&](const httplib::Request& rq, httplib::Response& rs) {
    rs.status = std::stoi(rq.matches[1]);
    rs.set_header("Location", "/api/sink");
  });
  server.routes().Post("/api/elsewhere", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 307;
    rs.set_header("Location", other.origin() + "/api/sink");
  });
  server.start();
  ServerClient sc = plain_client(server);
  auto post = [&](const std::string& path) {
    Request rq = transfer_request(sc, "POST", path, "tok");
    rq.inner.body = "pack bytes";
    rq.inner.timeout = std::chrono::seconds(10);
    // The lambda captures by reference, and its coroutine uses those captures after it first
    // suspends. That works because the closure lives until the end of this statement, by which
    // time block_on has finished the task.
    auto r = async::block_on([&]() -> async::Task<std::string> {
      auto sent = co_await send_checked(sc, std::move(rq));
      if (!sent) co_return sent.error().text();
      (void)co_await sent->read_all();
      co_return std::to_string(sent->status());
    }());
    return r;
  };
  // A 303 points at the answer of the request already made, which is read with a GET.
  for (const auto& [status, made] : std::vector<std::pair<int, std::string>>{{301, "POST pack bytes"},
                                                                             {302, "POST pack bytes"},
                                                                             {303, "GET "},
                                                                             {307, "POST pack bytes"},
                                                                             {308, "POST pack bytes"}}) {
    SCOPED_TRACE(status);
    // The client sees the status of the final answer, not that of the redirect.
    EXPECT_EQ(post("/api/moved/" + std::to_string(status)), "200");
    // Taken after the request is over and given back at the end of the turn; held during a post,
    // it would block the handler that records it.
    std::lock_guard lock(m);
    // Exactly one entry: the redirect was followed once, with the method and body listed for its
    // status.
    EXPECT_EQ(sink, std::vector<std::string>{made});
    sink.clear();
  }
  EXPECT_EQ(post("/api/elsewhere"), "200");
  // The other server differs by port alone, and that is enough to count as another origin and lose
  // the token.
  EXPECT_EQ(other_seen, std::vector<std::string>{"no token"});
}

// One answer is long but keeps moving and must arrive whole; the other stops after three bytes and
// must be cut off.
TEST(Transport, StreamsLongBodiesAndStopsStalledOnes) {
  // The stalled answer goes on only once the client has stopped it.
  std::promise<void> stop_stall;
  std::shared_future<void> stall_stopped = stop_stall.get_future().share();
  LocalServer server;
  // 5 MiB, which is 80 pieces of 64 KiB. As it divides evenly, the handler stops at exactly this
  // size and the count below can be compared for equality.
  const std::size_t total = 5u << 20;
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_chunked_content_provider("application/octet-stream",
                                    [&, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                      std::string piece(64 * 1024, 'z');
                                      sink.write(piece.data(), piece.size());
                                      sent += piece.size();
                                      if (sent >= total) sink.done();
                                      return true;
                                    });
  });
  server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_chunked_content_provider("text/plain", [stall_stopped](std::size_t offset, httplib::DataSink& sink) {
      // The first call writes 3 bytes, so the next one has offset 3 and goes on to wait.
      if (offset == 0) {
        sink.write("abc", 3);
        return true;
      }
      stall_stopped.wait_for(std::chrono::seconds(60));
      sink.done();
      return true;
    });
  });
  server.start();
  auto client = transport::Client::build({});
  ASSERT_TRUE(client);

  auto got = async::block_on([&]() -> async::Task<std::size_t> {
    transport::Request rq;
    rq.url = server.origin() + "/big";
    auto resp = co_await client->send(rq);
    if (!resp) co_return 0;
    std::size_t n = 0;
    for (;;) {
      auto c = co_await resp->next_chunk();
      // Ends on a read error as well as at the end of the body; after an error the count falls
      // short and the comparison fails.
      if (!c || !*c) break;
      n += (*c)->size();
    }
    co_return n;
  }());
  EXPECT_EQ(got, total);

  auto stalled = async::block_on([&]() -> async::Task<std::expected<std::string, transport::Response::ReadError>> {
    transport::Request rq;
    rq.url = server.origin() + "/stall";
    // No overall time-out is set, so the stall limit alone can end this request.
    rq.stall_limit = std::chrono::seconds(1);
    auto resp = co_await client->send(rq);
    if (!resp) co_return std::unexpected(transport::Response::ReadError{resp.error(), false});
    co_return co_await resp->read_all();
  }());
  // Lets the handler finish before an assertion can leave the test.
  stop_stall.set_value();
  ASSERT_FALSE(stalled);
  // A stall counts as a time-out, and its text must hold one of the phrases that lead to the
  // time-out advice.
  EXPECT_TRUE(stalled.error().failure.timed_out);
  EXPECT_THAT(describe_connect_error("x", transport::chain_text(stalled.error().failure.chain)),
              HasSubstr("didn't answer in time"));
}

// Drops three large answers after their first piece, then checks that the same client still gets a
// small one through.
TEST(Transport, AbandonedAnswersLeaveThePoolUsable) {
  LocalServer server;
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& rs) {
    // At 4 MiB, the body is far larger than one piece, so much of it is still unread when the
    // answer is dropped.
    rs.set_content(std::string(4u << 20, 'q'), "application/octet-stream");
  });
  server.routes().Get("/small",
                      [&](const httplib::Request&, httplib::Response& rs) { rs.set_content("ok", "text/plain"); });
  server.start();
  auto client = transport::Client::build({});
  ASSERT_TRUE(client);
  auto body = async::block_on([&]() -> async::Task<std::string> {
    for (int i = 0; i < 3; ++i) {
      transport::Request big;
      big.url = server.origin() + "/big";
      // The answer is destroyed at the end of each turn, with its body unfinished; this is the
      // case under test.
      auto resp = co_await client->send(big);
      if (!resp) co_return "send failed";
      (void)co_await resp->next_chunk();  // then dropped half read
    }
    transport::Request small;
    small.url = server.origin() + "/small";
    auto resp = co_await client->send(small);
    if (!resp) co_return "send failed";
    auto all = co_await resp->read_all();
    co_return all ? *all : "read failed";
  }());
  EXPECT_EQ(body, "ok");
}

// A server ends idle connections on its own time, and over TLS its closing alert can wait unread on a
// kept connection that then looks alive. A POST, which goes out at most once, takes a new connection
// after an idle spell instead of being lost on that one.
TEST(Transport, AtMostOnceRequestsTakeNoKeptConnectionAfterAnIdleSpell) {
  using namespace std::chrono_literals;
  auto cert = norvane::testing::make_cert("Idle Server");
  LocalServer server(&cert);
  // The server drops an idle connection after 1 second, and the test sleeps for 1.5 seconds to be
  // past that.
  server.routes().set_keep_alive_timeout(1);
  server.routes().Post(
      "/api/echo", [](const httplib::Request&, httplib::Response& rs) { rs.set_content("{}", "application/json"); });
  server.start();
  // Builds the TLS settings directly, without the bundle, so that the options below can be chosen
  // freely.
  auto trust = tls::config_for_trust(norvane::testing::pin_policy(cert.fingerprint));
  ASSERT_TRUE(trust);
  transport::ClientOptions options;
  options.tls = std::make_shared<tls::Config>(trust->config);
  // With no idle time allowed, a kept connection is too old for a POST by the second call. That
  // makes the outcome independent of the default.
  options.once_reuse_idle = 0s;
  auto client = transport::Client::build(options);
  ASSERT_TRUE(client);
  auto post = [&] {
    return async::block_on([&]() -> async::Task<std::string> {
      transport::Request rq;
      rq.method = "POST";
      rq.url = server.origin() + "/api/echo";
      rq.body = "{}";
      rq.timeout = 10s;
      auto resp = co_await client->send(rq);
      if (!resp) co_return transport::chain_text(resp.error().chain);
      auto body = co_await resp->read_all();
      co_return std::to_string(resp->status()) + " " + (body ? *body : "unread");
    }());
  };
  EXPECT_EQ(post(), "200 {}");
  // Idle for longer than the server keeps a connection open: it has ended the first one by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(post(), "200 {}");
  // One connection for each POST. A count of 1 would mean that the second went out on the kept
  // connection.
  EXPECT_EQ(client->stats().connections_opened, 2u);
}

// A client of several engines: requests one after another keep to one connection, requests at once are
// all answered, side by side, and the counts are the whole client's.
TEST(Transport, ManyEnginesKeepOneConnectionForRequestsInTurnAndAnswerRequestsAtOnce) {
  LocalServer server;
  std::atomic<int> inside{0}, most{0};
  server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& rs) {
    const int now = ++inside;
    // Raises most to now unless it is already as high. When another handler changes it in between,
    // the failed exchange loads the new value into m and the test is made again.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
    // Long enough for the four requests to overlap in the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inside;
    rs.set_content("slow", "text/plain");
  });
  server.routes().Get("/fast",
                      [&](const httplib::Request&, httplib::Response& rs) { rs.set_content("fast", "text/plain"); });
  server.start();
  transport::ClientOptions options;
  options.engines = 4;
  options.max_idle_connections = 8;
  auto client = transport::Client::build(options);
  ASSERT_TRUE(client);
  const auto get = [&](const std::string& path) {
    return async::block_on([&]() -> async::Task<std::string> {
      transport::Request rq;
      rq.url = server.origin() + path;
      auto resp = co_await client->send(rq);
      if (!resp) co_return "send failed";
      auto all = co_await resp->read_all();
      co_return all ? *all : "read failed";
    }());
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/fast"), "fast");
  // Three requests in turn share one connection, although the client could have spread them over
  // its four engines.
  EXPECT_EQ(client->stats().connections_opened, 1u);

  std::vector<std::string> answers(4);
  std::vector<std::thread> callers;
  // block_on holds its thread until the answer is there, so requests at once need a thread each.
  // Every thread writes its own element, so the vector needs no lock.
  for (std::size_t i = 0; i < answers.size(); ++i) callers.emplace_back([&, i] { answers[i] = get("/slow"); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(answers, std::vector<std::string>(4, "slow"));
  // Four handlers were inside together, so no request had to wait for another one to finish.
  EXPECT_EQ(most.load(), 4);
  // Three fast and four slow requests, counted across all engines.
  EXPECT_EQ(client->stats().requests, 7u);
  // At most the first connection and one more for each of the four slow requests; fewer if a kept
  // one is used again.
  EXPECT_LE(client->stats().connections_opened, 5u);
}

// Reading into spans of the caller's: every byte once and in order whatever the span sizes, then 0 at the
// end; a piece read partly into a span is given whole by a later next_chunk.
TEST(Transport, AnAnswerHeldForItsReaderBuffersAtMostAPieceWhileNobodyReads) {
  // Sends the same 8 MiB answer to a client that holds it for the reader and to one that doesn't,
  // and compares how much piled up before reading began.
  LocalServer server;
  const std::string body(8u << 20, 'x');
  server.routes().Get("/body", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(body, "application/octet-stream");
  });
  server.start();
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    // A new client for each turn, because most_buffered is a peak and would carry over from the
    // first turn to the second.
    auto client = transport::Client::build({});
    ASSERT_TRUE(client);
    auto got = async::block_on([&]() -> async::Task<std::size_t> {
      transport::Request rq;
      rq.url = server.origin() + "/body";
      rq.hold_for_reader = hold;
      auto resp = co_await client->send(rq);
      if (!resp) co_return 0;
      // The reader comes late: the answer goes on arriving meanwhile.
      co_await async::sleep_for(std::chrono::milliseconds(300));
      std::vector<std::uint8_t> out(body.size());
      // One span as large as the body: read_full comes back when it is full, so the result is the
      // whole size.
      auto n = co_await resp->read_full(out);
      co_return n ? *n : 0;
    }());
    // Both ways deliver everything; holding changes how much waits in memory, not what arrives.
    EXPECT_EQ(got, body.size());
    // Without holding, a megabyte waits in pieces; held, only the piece that met no span.
    if (hold)
      EXPECT_LE(client->stats().most_buffered, 256u << 10);
    else
      EXPECT_GE(client->stats().most_buffered, 1u << 20);
  }
}

TEST(Transport, ReadIntoGivesTheWholeBodyThroughSpansOfAnySize) {
  LocalServer server;
  // The large body spans many of curl's pieces; the small one, read a byte or a few at a time, still
  // arrives in several pieces over loopback.
  const auto make_body = [](std::size_t size) {
    // The value grows a little faster than the position, so the bytes don't simply repeat every
    // 256: byte 42 is 42, byte 43 is 44. A lost or repeated byte shifts the rest and shows in the
    // comparison.
    std::string body(size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
    return body;
  };
  // The extra 17 bytes keep the size from being a multiple of 4096 or of 1 MiB, so the last span
  // of those sizes comes back short.
  const std::string large = make_body((3u << 20) + 17);
  const std::string small = make_body((100u << 10) + 17);
  server.routes().Get("/large", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(large, "application/octet-stream");
  });
  server.routes().Get("/small", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(small, "application/octet-stream");
  });
  server.start();
  auto client = transport::Client::build({});
  ASSERT_TRUE(client);
  // Spans of 1, 5 or 7 bytes are smaller than a piece, so pieces are split across reads; the 8 MiB
  // span is larger than either body. The tiny spans that read to the end use the small body, which
  // keeps the number of reads low.
  const struct {
    std::size_t span;
    bool rest_by_pieces;  // after the first span, the rest through next_chunk
    bool large_body;
    bool full = false;  // read_full: each span filled before it is given back
  } cases[] = {{1, false, false},
               {7, false, false},
               {4096, false, true},
               {1u << 20, false, true},
               {8u << 20, false, true},
               {5, true, true},
               {7, false, false, true},
               {4096, false, true, true},
               {1u << 20, false, true, true},
               {8u << 20, false, true, true},
               {5, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.span << (c.full ? " full" : ""));
    const std::string& body = c.large_body ? large : small;
    auto got = async::block_on([&]() -> async::Task<std::string> {
      transport::Request rq;
      rq.url = server.origin() + (c.large_body ? "/large" : "/small");
      auto resp = co_await client->send(rq);
      if (!resp) co_return "send failed";
      std::string out;
      std::vector<std::uint8_t> span(c.span);
      for (;;) {
        auto reading = c.full ? resp->read_full(span) : resp->read_into(span);
        auto n = co_await std::move(reading);
        if (!n) co_return "read failed";
        // Zero means the end of the body and nothing else, so a read that has data still to come
        // must wait for it.
        if (*n == 0) break;
        if (*n > span.size()) co_return "read past the span";
        // Only the body's last span comes back short.
        if (c.full && *n < span.size() && out.size() + *n != body.size()) co_return "a span given back unfilled";
        out.append(reinterpret_cast<const char*>(span.data()), *n);
        if (c.rest_by_pieces) {
          // The first span took 5 bytes of a piece. The remainder of that piece must come first
          // here, with nothing skipped and nothing given twice.
          auto rest = co_await resp->read_all();
          if (!rest) co_return "read failed";
          out += *rest;
        }
      }
      // Reading on after the end stays at 0 and is no error.
      auto again = co_await resp->read_into(span);
      if (!again || *again != 0) co_return "no end";
      co_return out;
    }());
    // Compares with == and prints 40 characters at most, so a failure doesn't put megabytes into
    // the log.
    EXPECT_TRUE(got == body) << got.substr(0, 40);
  }
}

// A body-less PUT or PATCH states "Content-Length: 0"; without it the server would wait for a body until
// the connection closes.
TEST(Transport, BodylessWritesStateAnEmptyBody) {
  // Checks the transport alone, without the bundle, and includes POST.
  LocalServer server;
  std::mutex m;
  std::vector<std::string> lengths;
  auto note = [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    lengths.push_back(rq.get_header_value("Content-Length"));
    rs.set_content("{}", "application/json");
  };
  server.routes().Put("/w", note);
  server.routes().Patch("/w", note);
  server.routes().Post("/w", note);
  server.start();
  auto client = transport::Client::build({});
  ASSERT_TRUE(client);
  for (std::string method : {"PUT", "PATCH", "POST"}) {
    auto status = async::block_on([&]() -> async::Task<int> {
      transport::Request rq;
      rq.method = method;
      rq.url = server.origin() + "/w";
      // If the length were missing, this time-out would end the wait and the status would come
      // back as 0.
      rq.timeout = std::chrono::seconds(5);
      auto resp = co_await client->send(rq);
      co_return resp ? resp->status() : 0;
    }());
    EXPECT_EQ(status, 200) << method;
  }
  std::lock_guard lock(m);
  EXPECT_THAT(lengths, ::testing::ElementsAre("0", "0", "0"));
}

// Shows that case doesn't matter, that the first matching row wins when a text holds phrases of
// two, and that a text without a known phrase is passed on unchanged.
TEST(Errors, DescribeConnectErrorPicksTheFirstMatchingAdvice) {
  struct Case {
    std::string failure;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"Failed: CONNECTION REFUSED",
       "Can't reach A (nothing is answering there. Check that the server is running, and that the address is right)."},
      {"operation timed out: connection reset by peer",
       "Can't reach A (it didn't answer in time. Check your network connection, and that the server is running)."},
      {"Could not resolve host: failed to lookup address",
       "Can't reach A (that address can't be found. Check its spelling)."},
      {"No route to host", "Can't reach A (this computer can't reach that network. Check your network connection)."},
      {"Broken pipe", "Can't reach A (the connection was cut off. Try again in a moment)."},
      {"Something Else", "Can't reach A: Something Else."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_connect_error("A", c.failure), c.sentence) << c.failure;
}

// The errors are built by hand, so the sentences and keys are checked without a server.
TEST(Errors, SentencesAndMachineKeys) {
  ClientError changed{TrustError{TrustError::IdentityChanged{"https://h:443", "AA:BB", "CC:DD"}}};
  EXPECT_EQ(changed.text(),
            "https://h:443 presented a different certificate from the one this computer trusts. Trusted: AA:BB. "
            "Presented: CC:DD. Don't connect unless the server's certificate was replaced on purpose; if it was, run "
            "'norvane trust h:443 --fingerprint CC:DD'.");
  EXPECT_EQ(json::to_json(changed.keys()), R"({"expected":"AA:BB","fingerprint":"CC:DD"})");

  ClientError untrusted{TrustError{TrustError::Untrusted{"https://h:443"}}};
  EXPECT_EQ(untrusted.text(),
            "This computer doesn't trust https://h:443 yet; run 'norvane trust' with the fingerprint the server "
            "printed when it started.");
  ClientError vouch{TrustError{TrustError::NotVouched{"https://h:443", "SSL certificate problem"}}};
  EXPECT_EQ(vouch.text(),
            "No certificate authority vouches for https://h:443's certificate (SSL certificate problem).");

  ClientError server{ClientError::Server{429, "Wait.", "too-many-attempts", 12, json::Value()}};
  EXPECT_EQ(json::to_json(server.keys()), R"({"code":"too-many-attempts","retryAfter":12})");

  struct Limit {
    std::string code;
    bool shown;
  };
  // The row "Disk-full" shows that case counts, and "locked" that an ordinary code isn't taken for
  // a limit.
  for (const auto& l : std::vector<Limit>{{"disk-full", true},
                                          {"Disk-full", false},
                                          {"storage-limit", true},
                                          {"admin-limit", true},
                                          {"not-enabled", true},
                                          {"project-limit", true},
                                          {"locked", false}}) {
    ClientError e{ClientError::Server{403, "Full.", l.code, std::nullopt, json::Value()}};
    EXPECT_EQ(e.limit_message().has_value(), l.shown) << l.code;
  }
  // An error that isn't a server's answer has no code, so it can't be a limit.
  EXPECT_FALSE(ClientError{ClientError::BadAnswer{"x"}}.limit_message());
}

// In the last chain, "Connection refused" is already part of the first text and is left out, while
// the unrelated "x" is still added after it.
TEST(Errors, ChainTextLeavesOutCausesAlreadyContained) {
  EXPECT_EQ(transport::chain_text({"A"}), "A");
  EXPECT_EQ(transport::chain_text({"A", "B"}), "A: B");
  EXPECT_EQ(transport::chain_text({"Couldn't connect: Connection refused", "Connection refused", "x"}),
            "Couldn't connect: Connection refused: x");
}

TEST(EncodePath, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(encode_path("a b/c~"), "a%20b/c~");
  // Two bytes in UTF-8, encoded one by one.
  EXPECT_EQ(encode_path("é"), "%C3%A9");
  EXPECT_EQ(encode_path("A-z_0.9"), "A-z_0.9");
  // These characters have a meaning of their own in a URL, so they must not be left as they are in
  // a value.
  EXPECT_EQ(encode_path("?#%&+"), "%3F%23%25%26%2B");
}

// No request is sent, so the host "h" need not exist; the two bundles differ in the scheme of
// their origin, which decides whether plain http storage is allowed.
TEST(StorageRequest, RefusesUnsafeAddressesAndHeaders) {
  auto tls_sc = build_server_client("https://h:443", norvane::testing::ca_policy());
  auto plain_sc = build_server_client("http://h:80", norvane::testing::plain_policy());
  ASSERT_TRUE(tls_sc && plain_sc);
  struct Case {
    std::string name;
    bool plain_origin;
    std::string url;
    transport::Headers headers;
    bool ok;
  };
  // Header names are given in mixed case on purpose, since the refusals must not depend on it. The
  // value with a NUL is given its length, 2, to keep that byte.
  const std::vector<Case> cases = {
      {"https storage", false, "https://s3.example/x?sig=1", {{"x-sig", "abc"}}, true},
      {"http storage for an https server", false, "http://s3.example/x", {}, false},
      {"http storage for an http server", true, "http://127.0.0.1:9/x", {}, true},
      {"other scheme", true, "file:///etc/passwd", {}, false},
      {"header name with space", false, "https://s/x", {{"x sig", "1"}}, false},
      {"header name with colon", false, "https://s/x", {{"x:sig", "1"}}, false},
      {"empty header name", false, "https://s/x", {{"", "1"}}, false},
      {"value with CR LF", false, "https://s/x", {{"x-a", "1\r\nHost: evil"}}, false},
      {"value with NUL", false, "https://s/x", {{"x-a", std::string("1\0", 2)}}, false},
      {"Host", false, "https://s/x", {{"Host", "evil"}}, false},
      {"Content-Length", false, "https://s/x", {{"content-length", "5"}}, false},
      {"Transfer-Encoding", false, "https://s/x", {{"Transfer-Encoding", "chunked"}}, false},
      {"Connection", false, "https://s/x", {{"CONNECTION", "close"}}, false},
      {"client header", false, "https://s/x", {{"X-Norvane-Client", "0.5.1"}}, false},
      {"content type", false, "https://s/x", {{"content-type", "application/octet-stream"}}, true},
  };
  for (const auto& c : cases) {
    auto r = storage_request(c.plain_origin ? *plain_sc : *tls_sc, "PUT", c.url, c.headers);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      // Checks the accepted requests too: nothing was added to the headers that were given.
      for (const auto& [k, v] : r->inner.headers) {
        EXPECT_NE(k, "Authorization");
        EXPECT_NE(k, "X-Norvane-Client");
      }
    }
  }
}

// Fetches an object through a redirect and looks at the headers of the final request, then tries a
// redirect over plain http with the client of an https server.
TEST(StorageRequest, GoesOutWithoutClientHeaderOrTokenAndFollowsOnlyAllowedRedirects) {
  LocalServer storage;
  std::mutex m;
  httplib::Headers got;
  // Records the headers at the redirect's target, so they are those of the request made after
  // following it.
  storage.routes().Get("/obj", [&](const httplib::Request& rq, httplib::Response& rs) {
    std::lock_guard lock(m);
    got = rq.headers;
    rs.set_content("bytes", "application/octet-stream");
  });
  storage.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 302;
    rs.set_header("Location", "/obj");
  });
  storage.start();
  auto plain = build_server_client(storage.origin(), norvane::testing::plain_policy());
  ASSERT_TRUE(plain);
  // Plain http is accepted for this address because the bundle's origin is plain http as well.
  auto rq = storage_request(*plain, "GET", storage.origin() + "/moved", {{"x-sig", "s"}});
  ASSERT_TRUE(rq);
  auto body = async::block_on([&]() -> async::Task<std::string> {
    auto r = co_await send_checked(*plain, std::move(*rq));
    if (!r) co_return r.error().text();
    auto b = co_await r->read_all();
    co_return b ? *b : "read failed";
  }());
  EXPECT_EQ(body, "bytes");
  EXPECT_EQ(got.count("X-Norvane-Client"), 0u);
  EXPECT_EQ(got.count("Authorization"), 0u);
  // The header handed out with the address must survive the redirect, here within one server.
  EXPECT_EQ(got.count("x-sig"), 1u);

  // An https server's storage client never follows a redirect to plain http.
  auto tls_sc = build_server_client("https://127.0.0.1:1", norvane::testing::ca_policy());
  ASSERT_TRUE(tls_sc);
  // Goes straight to the storage client, since storage_request would refuse the http address
  // before the redirect rule came into play.
  transport::Request raw;
  raw.url = storage.origin() + "/moved";
  auto refused = async::block_on([&]() -> async::Task<bool> {
    auto r = co_await tls_sc->storage.send(raw);
    // An error and an unfollowed 302 both count as not followed; only the object itself would give
    // 200.
    co_return r.has_value() && r->status() == 200;
  }());
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace norvane::http
