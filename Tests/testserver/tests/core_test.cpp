// The core: listeners, persistence, the control endpoint, scripted faults, the request record.
#include "testserver_harness.h"

#include "listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace {

using nlohmann::json;
using testserver::harness::Answer;
using testserver::harness::Options;
using testserver::harness::TestServer;

// ASSERT macros can't be used in a function that returns a value, so a failed start is recorded
// here and null returned; callers stop on it with their own ASSERT_TRUE.
std::unique_ptr<TestServer> start(Options options = {}) {
  auto server = TestServer::start(std::move(options));
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

// The body of the first administrator's set-up.
json setup_body(const TestServer& server) {
  return {{"code", server.setup_code()}, {"handle", "@ada"}, {"password", "long enough"}, {"deviceId", "d1"},
          {"deviceName", "n"},           {"remember", false}};
}

// How many connections the TCP socket listening on 127.0.0.1:port lets wait to be accepted, as the
// kernel's socket diagnostics tell it.
std::optional<std::uint32_t> listen_backlog(int port) {
  // Netlink is used because the socket API has no call that reads another process's backlog.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel expects the header with the request right behind it as one message. The zeroed
  // fields leave ports and addresses open, so the wanted port is picked out of the answer below.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump lists the matching sockets instead of looking up one, so the answer may take several
  // datagrams.
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // The mask has one bit for each TCP state, and TCP_LISTEN is state 10; established connections
  // on the same port stay out of the answer.
  ask.req.idiag_states = 1u << 10;  // listening
  std::optional<std::uint32_t> found;
  if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    // Messages are read in place as nlmsghdr, so the buffer needs that type's alignment.
    alignas(nlmsghdr) char buf[1 << 16];
    // One recv may bring several messages, and the list ends with NLMSG_DONE, not with an empty
    // read. An error message or a failed recv ends the loop too.
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      // NLMSG_NEXT takes each message's aligned length off left, and NLMSG_OK stops before a
      // message that doesn't fit in the rest.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The port arrives in network byte order.
        if (ntohs(d->id.idiag_sport) == port) found = d->idiag_wqueue;  // a listener's queue limit
      }
    }
  }
  ::close(fd);
  // Empty when the request couldn't be sent or no listener on that port was reported.
  return found;
}

int port_of(const std::string& origin) {
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

// Port and address go in as network byte order, as the socket calls expect.
sockaddr_in loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// Whether anything accepts a connection on 127.0.0.1:port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback(port);
  // Success means the kernel completed the handshake, which a listening socket is enough for; the
  // server need not have called accept yet.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// A test program that ends without stopping its server (a crash) takes the server with it, which
// still saves what it holds: it would otherwise live on, holding the test's output open.
TEST(Core, AServerEndsWithTheProgramThatStartedIt) {
  // Made before the fork, so that the parent knows the directory and can start a second server on
  // it.
  const auto data = testserver::harness::make_temp_dir();
  // Carries the port from the child to the parent, which share no memory after the fork.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses no test macros, since a failure recorded in its copy of the process would never
  // reach the parent. It reports port 0 instead.
  if (child == 0) {
    ::close(pipe_fds[0]);
    Options options;
    options.data_dir = data;
    auto server = TestServer::start(options);
    int port = 0;
    // The administrator is the state that must survive: the second server is asked for it at the
    // end.
    if (server && (*server)->setup_admin("@Ada", "correct horse")) port = port_of((*server)->http_origin());
    (void)!::write(pipe_fds[1], &port, sizeof port);
    ::_exit(0);  // no destructors: the server is never told to stop
  }
  ::close(pipe_fds[1]);
  int port = 0;
  // The parent's own write end is closed first; while it stayed open, a child that died without
  // writing would leave this read waiting for ever.
  const bool told = ::read(pipe_fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  ::close(pipe_fds[0]);
  // Collects the child, so it is certainly gone before the wait for its server begins.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(told && port > 0) << "the child's server did not start";

  // The server ends on its own some time after its parent, so the port is polled every 20 ms for
  // up to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accepts(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(accepts(port)) << "the server lives on after the program that started it";

  Options again;
  again.data_dir = data;
  auto server = start(again);
  ASSERT_TRUE(server);
  // False means the administrator set up in the child was saved, although that server was never
  // told to stop.
  EXPECT_EQ(server->raw("GET", "/api/server").json()["needsSetup"], false);
  // The server has to be gone before its data directory is removed.
  server.reset();
  std::filesystem::remove_all(data);
}

TEST(Core, ListenersLetABurstOfConnectionsWait) {
  auto server = start();
  ASSERT_TRUE(server);
  for (const std::string& origin : {server->http_origin(), server->storage_origin()}) {
    auto backlog = listen_backlog(port_of(origin));
    ASSERT_TRUE(backlog) << origin;
    // The kernel caps a listen backlog at its own limit, so this checks the value in force, not
    // the one asked for.
    EXPECT_GE(*backlog, 1024u) << origin;
  }
}

TEST(Core, AddressLineNamesEveryListener) {
  Options options;
  // Without this the address line would hold null for https.
  options.tls = true;
  auto server = start(options);
  ASSERT_TRUE(server);
  const json& line = server->address_line();
  for (const char* key : {"http", "https", "storage", "setupCode", "controlToken"}) {
    EXPECT_TRUE(line.contains(key)) << key;
  }
  EXPECT_TRUE(server->http_origin().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(server->https_origin().starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(server->storage_https_origin().starts_with("https://127.0.0.1:"));
  EXPECT_EQ(server->fingerprint().size(), 95u);
  EXPECT_EQ(server->fingerprint(), server->certificate()->fingerprint);
  // The same API over HTTPS, checked against the certificate it was given.
  auto a = server->api("GET", "/api/server", nullptr, "", true);
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.json()["needsSetup"], true);
}

// The client's pinned fingerprint must stop matching after a swap: new connections see the new certificate.
TEST(Core, CertificateSwapAndAuthoritySignedCertificates) {
  auto dir = testserver::harness::make_temp_dir();
  // The clients below trust this authority alone, so the server's certificate must chain to it and
  // match the host they ask for.
  auto authority = testserver::harness::Authority::make(dir, "ca");
  ASSERT_TRUE(authority) << authority.error();
  auto leaf = authority->issue(dir, "leaf");
  ASSERT_TRUE(leaf) << leaf.error();
  Options options;
  options.certificate = *leaf;
  auto server = start(options);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->fingerprint(), leaf->fingerprint);
  // Checked through the authority, by IP address and by name.
  auto https = server->https_origin();
  EXPECT_EQ(
      testserver::harness::http_request(https, "GET", "/api/server", "", {}, authority->certificate().cert).status,
      200);
  std::string by_name = "https://localhost:" + https.substr(https.rfind(':') + 1);
  EXPECT_EQ(
      testserver::harness::http_request(by_name, "GET", "/api/server", "", {}, authority->certificate().cert).status,
      200);

  // A certificate for another host fails the authority check; an expired one too.
  testserver::harness::CertificateOptions other_host;
  other_host.hosts = {"elsewhere.test"};
  testserver::harness::CertificateOptions expired;
  expired.expired = true;
  // Each round swaps the certificate on the running server. The port stays, so the https origin
  // taken before still reaches it.
  for (const auto& [name, opts] : {std::pair{"other", other_host}, std::pair{"old", expired}}) {
    auto bad = authority->issue(dir, name, opts);
    ASSERT_TRUE(bad) << bad.error();
    Answer swapped = server->control("POST", "/_control/tls", {{"cert", bad->cert}, {"key", bad->key}});
    ASSERT_EQ(swapped.status, 200) << swapped.body;
    EXPECT_EQ(swapped.json()["fingerprint"], bad->fingerprint);
    EXPECT_NE(bad->fingerprint, leaf->fingerprint);
    // Status 0 means that no HTTP answer came: the client gave up on the certificate before
    // sending its request.
    EXPECT_EQ(
        testserver::harness::http_request(https, "GET", "/api/server", "", {}, authority->certificate().cert).status, 0)
        << name;
    // Without checks the listener still answers.
    EXPECT_EQ(testserver::harness::http_request(https, "GET", "/api/server").status, 200) << name;
  }
  // Files that can't be read are the caller's mistake and must be answered as such.
  EXPECT_EQ(server->control("POST", "/_control/tls", {{"cert", "/nonexistent"}, {"key", "/nonexistent"}}).status, 400);
  std::filesystem::remove_all(dir);
}

TEST(Core, CountsRequestsPerRoute) {
  auto server = start();
  ASSERT_TRUE(server);
  for (int i = 0; i < 3; ++i) server->raw("GET", "/api/server");
  // "%40a" and "@b" are two handles written in two ways, yet both count under the route's pattern,
  // not under their own paths.
  server->raw("GET", "/api/avatars/%40a");
  server->raw("GET", "/api/avatars/@b");
  json counts = server->control("GET", "/_control/counters").json()["routes"];
  EXPECT_EQ(counts["GET /api/server"], 3);
  EXPECT_EQ(counts["GET /api/avatars/{handle}"], 2);
}

TEST(Core, WithoutCertificateThereIsNoHttps) {
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->address_line()["https"].is_null());
  // The null in the address line becomes an empty origin.
  EXPECT_TRUE(server->https_origin().empty());
}

TEST(Core, StateSurvivesRestartOnTheSamePorts) {
  auto server = start();
  ASSERT_TRUE(server);
  auto session = server->setup_admin("@Ada", "correct horse");
  ASSERT_TRUE(session) << session.error();
  std::string origin = server->http_origin();
  std::string code = server->setup_code();
  // The harness object stays the same while the server process behind it is replaced.
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->http_origin(), origin);
  EXPECT_EQ(server->setup_code(), code);
  EXPECT_EQ(server->raw("GET", "/api/server").json()["needsSetup"], false);
  // The session token is still good, and the password still signs in.
  EXPECT_EQ(server->api("POST", "/api/logout", {{"forgetDevice", false}}, (*session)["token"]).status, 200);
  // Set up as "@Ada" and signed in as "@ada": handles are matched without regard to case.
  EXPECT_TRUE(server->login("@ada", "correct horse", "device-2"));
}

// A port that another listener holds is never shared, even one that lets others reuse it as the HTTP
// library's listeners do: a restart on its old ports after another test's server took one of them
// fails, instead of leaving the kernel to hand each connection to either server.
TEST(Core, APortAnotherListenerHoldsIsNotShared) {
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  // Linux lets sockets share a port when each of them sets this option. With it set here, a server
  // that set it too could bind beside this socket, which is the case to rule out.
  int yes = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose a free one; getsockname then tells which it was.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 8), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));
  // Tried for each listener in turn, since one of them could refuse a taken port while the other
  // shares it.
  for (const char* option : {"--http-port", "--storage-port"}) {
    SCOPED_TRACE(option);
    Options options;
    options.extra_args = {option, taken};
    // Called directly, as the start() helper would record the expected refusal as a test failure.
    auto server = TestServer::start(options);
    EXPECT_FALSE(server) << "the server listens on " << taken << " beside the other listener";
  }
  ::close(other);
}

// Between a crash and the start after it the server's ports stay taken, though nothing listens on them:
// a port let go meanwhile could go to another test's server or connection, and the start would fail or
// share it with that server.
TEST(Core, APortIsHeldFromACrashUntilTheStartAfterIt) {
  auto server = start();
  ASSERT_TRUE(server);
  // Noted before the kill, to compare with what the restart brings back.
  const int ports[] = {port_of(server->http_origin()), port_of(server->storage_origin())};
  // Gives 0 or the errno of the bind, read before close can overwrite it. No reuse option is set,
  // so a port held by another socket gives EADDRINUSE.
  const auto bind_to = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback(port);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
    ::close(fd);
    return bound;
  };
  server->kill();
  for (const int port : ports) {
    // Together the two checks describe a port that is bound but not listening: connections are
    // refused, and nobody else can take it.
    EXPECT_FALSE(accepts(port)) << port;
    EXPECT_EQ(bind_to(port), EADDRINUSE) << port;
  }
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
  // The start has to take over the held ports rather than choose new ones.
  for (const int port : ports) EXPECT_TRUE(accepts(port)) << port;
}

// A test that stopped the clock keeps it stopped through a crash and a start: session ages, lock
// times and job timings go on from the same instant instead of jumping by the time the restart took.
TEST(Core, AFrozenClockStaysFrozenThroughARestart) {
  auto server = start();
  ASSERT_TRUE(server);
  // Moved on by 60 seconds as well as stopped, so a restart that froze the clock at the real time
  // would not match.
  ASSERT_EQ(server->control("POST", "/_control/clock", {{"frozen", true}, {"advanceSeconds", 60}}).status, 200);
  // An empty object changes nothing and returns the clock, which makes it a way to read it.
  const json before = server->control("POST", "/_control/clock", json::object()).json();
  server->kill();
  ASSERT_TRUE(server->restart());
  // Equal as a whole, so both the frozen flag and the instant must survive; a clock that ran
  // during the restart would differ.
  EXPECT_EQ(server->control("POST", "/_control/clock", json::object()).json(), before);
}

// A saved area that can't be read back stops the start, and its saved state is left as it was: a
// server that started on it would fail every request of that area and abort when told to stop.
TEST(Core, ADamagedSavedAreaStopsTheStart) {
  // Both are well-formed JSON with one value of the wrong type: a number for the projects, a text
  // for a list of hours. The file parses, so the refusal has to come from loading the area.
  const std::pair<const char*, json> damaged[] = {
      {"project contents", {{"files", {{"projects", 5}}}}},
      {"availability", {{"calendar", {{"slots", {{"ada", "not hours"}}}}}}},
  };
  for (const auto& [what, sections] : damaged) {
    SCOPED_TRACE(what);
    const auto data = testserver::harness::make_temp_dir();
    const std::string text = json{{"generation", 1}, {"sections", sections}}.dump();
    {
      // The braces close the stream, so the text is on disk before the server reads it.
      std::ofstream out(data / "state.json", std::ios::binary);
      out << text;
    }
    Options options;
    options.data_dir = data;
    auto server = TestServer::start(options);
    EXPECT_FALSE(server) << "the server started on a damaged saved state";
    // Lets go of the result before the file is read again. Had a server started after all, what it
    // writes on stopping would be seen too.
    server = {};
    std::ifstream in(data / "state.json", std::ios::binary);
    // Compared byte for byte; stream-buffer iterators, unlike formatted reading, keep white space.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    std::filesystem::remove_all(data);
  }
}

TEST(Core, HttpsRestartKeepsPortsAndCertificate) {
  Options options;
  options.tls = true;
  auto server = start(options);
  ASSERT_TRUE(server);
  std::string https = server->https_origin(), storage = server->storage_https_origin(), print = server->fingerprint();
  ASSERT_TRUE(server->restart());
  // Clients hold these origins and the pinned fingerprint, so a restart must change none of the
  // three.
  EXPECT_EQ(server->https_origin(), https);
  EXPECT_EQ(server->storage_https_origin(), storage);
  EXPECT_EQ(server->fingerprint(), print);
  EXPECT_EQ(server->api("GET", "/api/server", nullptr, "", true).status, 200);
}

TEST(Core, ControlNeedsTheControlToken) {
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->raw("GET", "/_control/info").status, 403);
  // A wrong token gets the same answer as none; control() sends the right one itself.
  EXPECT_EQ(server->raw("GET", "/_control/info", "", {{"X-Control-Token", "wrong"}}).status, 403);
  EXPECT_EQ(server->control("GET", "/_control/info").status, 200);
}

TEST(Core, UnknownAddressesAndMethods) {
  auto server = start();
  ASSERT_TRUE(server);
  // A known path with the wrong method is 405, not 404. "%zz" is no valid percent escape, which
  // makes the request malformed rather than the project unknown.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/api/nothing-here", 404, "not-found"},
      {"DELETE", "/api/server", 405, "method-not-allowed"},
      {"GET", "/api/projects/%zz/tree", 400, "bad-request"},
  };
  for (const auto& c : cases) {
    Answer a = server->api(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.json().value("code", ""), c.code) << c.method << " " << c.path;
  }
}

TEST(Core, ClientVersionCheck) {
  auto server = start();
  ASSERT_TRUE(server);
  // The harness's api() announces version 0.5.1, which this minimum makes too old.
  ASSERT_TRUE(server->settings({{"min_client_version", "0.6.0"}}));
  auto old = server->api("POST", "/api/login",
                         {{"handle", "@x"},
                          {"password", "p"},
                          {"deviceId", "d"},
                          {"deviceName", "n"},
                          {"remember", false},
                          {"replaceDevice", nullptr}});
  EXPECT_EQ(old.status, 426);
  EXPECT_FALSE(old.json().value("error", "").empty());
  // The certificate probe path never needs the header and is never refused for it.
  EXPECT_EQ(server->api("GET", "/api/server").status, 200);
  // Exactly the minimum is enough: the request passes the version check and fails later, for want
  // of a session.
  EXPECT_EQ(server->raw("POST", "/api/logout", "", {{"X-Norvane-Client", "0.6.0"}}).status, 401);
  // A version that can't be read counts as too old.
  EXPECT_EQ(server->raw("POST", "/api/logout", "", {{"X-Norvane-Client", "banana"}}).status, 426);
  // Strict mode refuses API requests without the header, except the probe path.
  ASSERT_TRUE(server->settings({{"min_client_version", "0.5.0"}, {"strict", true}}));
  // raw() adds no version header. Under strict mode this is a bad request, where 426 is kept for a
  // version that was sent but won't do.
  EXPECT_EQ(server->raw("POST", "/api/logout").status, 400);
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
}

TEST(Core, GetWithBodyKeepsTheConnectionUsable) {
  auto server = start();
  ASSERT_TRUE(server);
  // The "no body" forms: none, empty, and null, on GET too.
  for (const char* body : {"", "null"}) {
    auto a = server->raw("GET", "/api/server", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 200) << "body [" << body << "]";
  }
  auto log = server->requests();
  ASSERT_TRUE(log);
  // Two entries and no more: body bytes left unread on a kept connection would be taken for the
  // start of another request.
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[1]["method"], "GET");
  EXPECT_EQ((*log)[1]["body"], "null");
}

TEST(Core, ScriptedAnswersApplyToTheNextMatchingRequests) {
  auto server = start();
  ASSERT_TRUE(server);
  // Lets one request through, answers the next two, and is then used up; this gives the 200, 503,
  // 503, 200 below.
  auto fault = server->add_fault({{"method", "GET"},
                                  {"path", "/api/server"},
                                  {"status", 503},
                                  {"code", "busy"},
                                  {"error", "Busy."},
                                  {"retryAfterHeader", "+7 "},
                                  {"skip", 1},
                                  {"count", 2}});
  ASSERT_TRUE(fault) << fault.error();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(server->raw("GET", "/api/server").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
  // Without a count a fault serves one request, so it is spent before the next one is added.
  auto a = server->add_fault(
      {{"path", "/api/server"}, {"status", 500}, {"rawBody", "<html>oops</html>"}, {"contentType", "text/html"}});
  ASSERT_TRUE(a);
  auto answer = server->raw("GET", "/api/server");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "<html>oops</html>");
  EXPECT_EQ(answer.header("content-type"), "text/html");
  // An empty body stays empty.
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"status", 502}}));
  auto empty = server->raw("GET", "/api/server");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.body, "");
}

TEST(Core, FaultsMatchPatternsAndTokens) {
  auto server = start();
  ASSERT_TRUE(server);
  auto admin = server->setup_admin("@root", "long enough");
  ASSERT_TRUE(admin);
  std::string token = (*admin)["token"];
  // "{area}" stands for one path segment and the token limits the fault to one session. Neither
  // the other token nor the longer path matches, and neither uses it up.
  ASSERT_TRUE(server->add_fault({{"path", "/api/{area}"}, {"status", 418}, {"token", token}}));
  EXPECT_EQ(server->api("GET", "/api/server", nullptr, "other").status, 200);
  EXPECT_EQ(server->api("GET", "/api/server/deeper", nullptr, token).status, 404);
  EXPECT_EQ(server->api("GET", "/api/server", nullptr, token).status, 418);
  // The fault was spent on the request before.
  EXPECT_EQ(server->api("GET", "/api/server", nullptr, token).status, 200);
  // "*" reaches across segments, the account is matched without regard to case, and a count of 0
  // never runs out: both requests with the administrator's token below get 418.
  ASSERT_TRUE(server->add_fault({{"path", "/api/*"}, {"status", 418}, {"account", "@ROOT"}, {"count", 0}}));
  EXPECT_EQ(server->api("GET", "/api/server", nullptr, "other").status, 200);
  EXPECT_EQ(server->api("GET", "/api/server/deeper", nullptr, token).status, 418);
  EXPECT_EQ(server->api("GET", "/api/server", nullptr, token).status, 418);
}

TEST(Core, DroppedConnectionsAndDelays) {
  auto server = start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"drop", "before"}}));
  // The harness reports status 0 when no complete answer arrived.
  EXPECT_EQ(server->raw("GET", "/api/server").status, 0);
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"drop", "head"}}));
  EXPECT_EQ(server->raw("GET", "/api/server").status, 0);
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"delayMs", 300}}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
  // Checks the lower bound alone, as a busy machine may take any time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // The server is unharmed.
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
}

TEST(Core, SlowAndStalledBodies) {
  auto server = start();
  ASSERT_TRUE(server);
  // The route's own answer, dripped in 5-byte pieces.
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"chunkBytes", 5}, {"chunkDelayMs", 20}}));
  auto t0 = std::chrono::steady_clock::now();
  Answer slow = server->raw("GET", "/api/server");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.json()["needsSetup"], true);
  // Whole pieces count 20 ms each: a body of 52 bytes has 10 of them, so at least 200 ms. The
  // integer division leaves the short last piece out.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20 * (slow.body.size() / 5)));

  // A scripted body that stops after 4 bytes: the reader times out.
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"body", {{"needsSetup", false}}}, {"stallAfter", 4}}));
  // The short timeout ends the wait, since the server won't send the rest on its own.
  Answer stalled = testserver::harness::http_request(server->http_origin(), "GET", "/api/server", "", {}, "",
                                                     std::chrono::milliseconds(500));
  EXPECT_EQ(stalled.status, 0);
  // Clears the scripted faults, so that the next request gets the route's own answer.
  EXPECT_EQ(server->control("DELETE", "/_control/faults").status, 200);
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
}

TEST(Core, AfterDropTheRouteStillRan) {
  auto server = start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->add_fault({{"path", "/api/setup"}, {"drop", "after"}}));
  auto lost = server->api("POST", "/api/setup", setup_body(*server));
  // The client saw nothing, yet set-up is complete: this is the case in which a client can't tell
  // lost work from a lost answer.
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(server->raw("GET", "/api/server").json()["needsSetup"], false);
}

// A gateway that lost the server's answer: the route's work is done, the scripted status answers.
TEST(Core, ARunRouteFaultKeepsTheRoutesWorkAndAnswersItsStatus) {
  auto server = start();
  ASSERT_TRUE(server);
  // Running the route needs a scripted status to answer with, so a fault without one is refused.
  EXPECT_FALSE(server->add_fault({{"path", "/api/setup"}, {"runRoute", true}}));
  ASSERT_TRUE(server->add_fault({{"path", "/api/setup"},
                                 {"runRoute", true},
                                 {"status", 502},
                                 {"rawBody", "<html>Bad Gateway</html>"},
                                 {"contentType", "text/html"}}));
  auto answered = server->api("POST", "/api/setup", setup_body(*server));
  EXPECT_EQ(answered.status, 502);
  EXPECT_EQ(answered.body, "<html>Bad Gateway</html>");
  // Behind the 502 the set-up went through.
  EXPECT_EQ(server->raw("GET", "/api/server").json()["needsSetup"], false);
}

TEST(Core, HeldAnswersWaitForRelease) {
  auto server = start();
  ASSERT_TRUE(server);
  auto fault = server->add_fault({{"path", "/api/server"}, {"hold", true}});
  ASSERT_TRUE(fault);
  // Atomic because the waiting thread writes it while this one reads. It starts at -1, as 0
  // already stands for a failed request.
  std::atomic<int> status{-1};
  std::thread waiter([&] { status = server->raw("GET", "/api/server").status; });
  // Gives a wrongly released answer time to arrive; without the pause the check would pass before
  // the request was even sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status.load(), -1);
  auto id = (*fault)["id"].get<int>();
  EXPECT_EQ(server->control("POST", "/_control/faults/" + std::to_string(id) + "/release").status, 200);
  // Joined before the last check, so the answer has been stored by then.
  waiter.join();
  EXPECT_EQ(status.load(), 200);
}

// Each entry counts the requests of its method and route the server had in hand when it arrived, so a
// test sees whether a client sent one beside another.
TEST(Core, RequestRecordCountsTheRequestsOfItsRouteInHand) {
  auto server = start();
  ASSERT_TRUE(server);
  // Serves one request, the waiter's, so the request sent beside it isn't held too.
  auto held = server->add_fault({{"path", "/api/server"}, {"hold", true}});
  ASSERT_TRUE(held);
  std::thread waiter([&] { server->raw("GET", "/api/server"); });
  // Waits up to 10 seconds (2000 times 5 ms) for the waiter's request to be recorded. Without this
  // the request below could arrive first and be the one held, and nothing would release it.
  for (int i = 0; i < 2000 && server->requests()->empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
  server->raw("GET", "/api/avatars/@a");  // another route
  // Sent while the first request is still held, so this one is dropped with two in hand.
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"drop", "before"}}));
  EXPECT_EQ(server->raw("GET", "/api/server").status, 0);
  EXPECT_EQ(server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release").status,
            200);
  waiter.join();
  // Alone again; a dropped request is let go before its connection closes.
  ASSERT_TRUE(server->add_fault({{"path", "/api/server"}, {"drop", "before"}}));
  EXPECT_EQ(server->raw("GET", "/api/server").status, 0);
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
  auto log = server->requests();
  ASSERT_TRUE(log);
  std::vector<int> in_flight;
  for (const auto& e : *log) in_flight.push_back(e["inFlight"].get<int>());
  // In order of arrival: the held request, one beside it, one on another route, a dropped one
  // beside the held one, then a dropped and a plain one alone. The control calls between them
  // leave no entry.
  EXPECT_EQ(in_flight, (std::vector<int>{1, 2, 1, 2, 1, 1}));
}

TEST(Core, RequestRecordKeepsTargetsHeadersAndTokens) {
  auto server = start();
  ASSERT_TRUE(server);
  // An unknown token: the request is refused with 401 and recorded all the same.
  server->api("POST", "/api/logout?x=a%20b", nullptr, "tok-1");
  auto log = server->requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  const json& e = (*log)[0];
  // The target keeps its query and its escapes as sent, while the route below is the matched
  // pattern without them.
  EXPECT_EQ(e["target"], "/api/logout?x=a%20b");
  EXPECT_EQ(e["token"], "tok-1");
  EXPECT_EQ(e["route"], "/api/logout");
  EXPECT_EQ(e["status"], 401);
  bool has_client = false;
  // Headers are recorded as pairs of name and value, in a list and not an object.
  for (const auto& h : e["headers"]) has_client |= h[0] == "X-Norvane-Client" && h[1] == "0.5.1";
  EXPECT_TRUE(has_client);
  EXPECT_EQ(server->control("DELETE", "/_control/requests").status, 200);
  EXPECT_TRUE(server->requests()->empty());
}

// Sends `bytes` as they are to the plain listener at `origin` and reads until the server closes.
std::string raw_exchange(const std::string& origin, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(port_of(origin));
  std::string out;
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // would end the test program. After a failed connect or a short send the result is empty.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    // Ends when the server closes, so the last request in the bytes should ask for "Connection:
    // close".
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A list of pairs keeps order and repeated names, which a map would lose.
HeaderList recorded_headers(const json& entry) {
  HeaderList out;
  for (const auto& h : entry["headers"]) out.emplace_back(h[0], h[1]);
  return out;
}

TEST(Core, RequestRecordKeepsHeadersAsTheyArrived) {
  auto server = start();
  ASSERT_TRUE(server);
  // Two requests on one connection, headers out of byte order and in odd letter case.
  std::string first =
      "PUT /store/upload/x HTTP/1.1\r\nHost: 127.0.0.1\r\nx-test-signature: s1\r\n"
      "content-type: application/octet-stream\r\nContent-Length: 3\r\n\r\nabc";
  // Holds white space around a value and a header folded onto a second line. The record should
  // trim the first and join the second with one space: "last" and "one two".
  std::string second =
      "GET /api/server HTTP/1.1\r\nzeta:  last  \r\nHost: 127.0.0.1\r\nAlpha: a\r\n"
      "Folded: one\r\n two\r\nConnection: close\r\n\r\n";
  // Both requests go out in one send. If the 3 body bytes of the first weren't consumed exactly,
  // the second would not be read as a request.
  std::string storage_answer = raw_exchange(server->storage_origin(), first +
                                                                          "GET /x HTTP/1.1\r\nHost: h\r\n"
                                                                          "Connection: close\r\n\r\n");
  EXPECT_TRUE(storage_answer.starts_with("HTTP/1.1 ")) << storage_answer;
  EXPECT_TRUE(raw_exchange(server->http_origin(), second).starts_with("HTTP/1.1 200")) << second;
  auto log = server->requests();
  ASSERT_TRUE(log);
  // Two entries from the storage listener and one from the API listener: both write to the same
  // record.
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ(recorded_headers((*log)[0]), (HeaderList{{"Host", "127.0.0.1"},
                                                     {"x-test-signature", "s1"},
                                                     {"content-type", "application/octet-stream"},
                                                     {"Content-Length", "3"}}));
  EXPECT_EQ(recorded_headers((*log)[1]), (HeaderList{{"Host", "h"}, {"Connection", "close"}}));
  EXPECT_EQ(
      recorded_headers((*log)[2]),
      (HeaderList{
          {"zeta", "last"}, {"Host", "127.0.0.1"}, {"Alpha", "a"}, {"Folded", "one two"}, {"Connection", "close"}}));
}

TEST(Core, RequestRecordOverHttpsHoldsOnlyWhatWasSent) {
  Options options;
  options.tls = true;
  auto server = start(options);
  ASSERT_TRUE(server);
  // The server's own certificate is passed as the one to trust, so this request is fully checked.
  Answer a = testserver::harness::http_request(server->https_origin(), "GET", "/api/server", "",
                                               {{"x-Mixed-Case", "1"}}, server->certificate()->cert.string());
  ASSERT_EQ(a.status, 200) << a.error;
  auto log = server->requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  bool mixed = false;
  for (const auto& [name, value] : recorded_headers((*log)[0])) {
    mixed |= name == "x-Mixed-Case";
    // The client sent no such names; one found here, REMOTE_ADDR for example, would have been
    // added on the server's side.
    EXPECT_FALSE(name.ends_with("_ADDR") || name.ends_with("_PORT")) << name;
  }
  EXPECT_TRUE(mixed);
}

TEST(Core, RequestHeadsAreReadLineByLine) {
  // Bare newlines end a line as well, the space after the colon is optional, and the blank line
  // ends the head, so "C: body" is not taken for a header.
  EXPECT_EQ(testserver::parse_head_headers("GET / HTTP/1.1\nA: 1\nB:2\n\nC: body"),
            (HeaderList{{"A", "1"}, {"B", "2"}}));
  // A line without a colon is skipped, and the header after it is still read.
  EXPECT_EQ(testserver::parse_head_headers("GET / HTTP/1.1\r\nno colon\r\nA:\t x \t\r\n\r\n"),
            (HeaderList{{"A", "x"}}));
  EXPECT_EQ(testserver::parse_head_headers(""), HeaderList{});
}

TEST(Core, OversizedAndMalformedBodies) {
  auto server = start();
  ASSERT_TRUE(server);
  // 2 << 20 is 2097152 bytes, 2 MiB.
  std::string big(2 << 20, 'x');
  auto a = server->raw("POST", "/api/login", big, {{"Content-Type", "application/json"}});
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.json()["code"], "too-large");
  // Cut-off text, JSON of the wrong shape, a wrong type and missing keys must look the same to the
  // client: 400 with "bad-request".
  struct Case {
    const char* body;
    const char* why;
  } cases[] = {
      {"{", "cut off"},
      {"[1,2]", "not an object"},
      {"{\"handle\":5,\"password\":\"x\",\"deviceId\":\"d\",\"deviceName\":\"n\",\"remember\":false}", "wrong type"},
      {"{\"handle\":\"@a\"}", "missing keys"},
  };
  for (const auto& c : cases) {
    auto r = server->raw("POST", "/api/login", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << c.why;
    EXPECT_EQ(r.json()["code"], "bad-request") << c.why;
  }
  // A parser that calls itself for each bracket could run out of stack here and take the process
  // down. The request must end as a plain 400, with the server still answering afterwards.
  std::string deep(5000, '[');
  auto d = server->raw("POST", "/api/login", deep, {{"Content-Type", "application/json"}});
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(server->raw("GET", "/api/server").status, 200);
}

}  // namespace
