// The program's bridge against the real background service and norvane-testserver, in this process with
// the real window and page: the bridge connects as the desktop, `daemon` requests round-trip, the
// service's events and the bridge's own reach the page, and a restarted service is reconnected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testserver_harness.h"
#include "window_service_testutil.h"

namespace norvane::desktop::app {
namespace {

// The id of the service's reply inside a page call's answer: {"ok":true,"value":{…,"id":N,"ok":…}}.
std::int64_t reply_id(const std::string& answer) {
  const auto at = answer.rfind(R"("id":)");
  if (at == std::string::npos) return -1;
  return std::strtoll(answer.c_str() + at + 5, nullptr, 10);
}

namespace fs = std::filesystem;
using shell::testing::page_call;
using shell::testing::page_eval;

const fs::path kCli = NORVANE_BIN_PATH;

// The events the page has received so far, as one JSON array text.
std::string page_events(WebKitWebView* view) {
  return page_eval(view, "return JSON.stringify(window.__events);");
}

// Polls the page until its events contain `text`.
void wait_for_event(WebKitWebView* view, const std::string& text) {
  while (page_events(view).find(text) == std::string::npos) {
    page_eval(view, "await new Promise((r) => setTimeout(r, 20)); return '';");
  }
}

class ServiceThroughTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testserver::harness::TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    workspace_ = sandbox_.root() / "Moon";
    // The service the bridge starts stops being started once the test is over.
    stop_file_ = sandbox_.root() / "no-more-starts";
    env_ = testing::use_service_starter(sandbox_, kCli, stop_file_, {"NORVANE_PASSWORD=ann-password-1"});
    for (std::vector<std::string> args :
         {std::vector<std::string>{"setup", server_->http_origin(), server_->setup_code(), "--user", "@ann"},
          {"addproject", "Moon"},
          {"assignmember", "@ann", "Moon"},
          {"link", "Moon", workspace_.string()}}) {
      args.insert(args.begin(), kCli.string());
      ASSERT_TRUE(testing::run(args, env_)) << args[1];
    }
  }
  void TearDown() override {
    std::ofstream(stop_file_) << "";
    testing::run({kCli.string(), "daemon", "stop"}, env_);
  }

  testing::Sandbox sandbox_;
  std::unique_ptr<testserver::harness::TestServer> server_;
  fs::path workspace_, stop_file_;
  std::vector<std::string> env_;
};

TEST_F(ServiceThroughTheWindow, RequestsRoundTripEventsReachThePageAndARestartedServiceIsReconnected) {
  shell::AppConfig config = testing::window_test_config(sandbox_, ".servicetest", [&](WebKitWebView* view) {
    page_eval(view, R"js(
      window.__events = [];
      window.addEventListener("message", (e) => {
        if (e.data && e.data.tag === "norvane-shell" && e.data.kind === "event" && e.data.event === "daemon-event")
          window.__events.push(e.data.payload);
      });
      return "";)js");

    // The bridge connects on its own; the status says so once it has.
    std::string status;
    do {
      status = page_call(view, "daemon_status", "{}");
    } while (status.find(R"("connected":true)") == std::string::npos);
    EXPECT_NE(status.find(R"("daemonVersion":"0.5.1")"), std::string::npos) << status;

    const std::string ws = workspace_.string();
    std::ofstream(workspace_ / "notes.txt") << "hello";
    const std::string tree = page_call(view, "daemon", R"({ op: { op: "tree", workspace: ")" + ws + R"(", id: 41 } })");
    EXPECT_NE(tree.find(R"("ok":true,"value":{"data":{"cursor":)"), std::string::npos) << tree;
    // The bridge's own id, not the page's (the page itself has asked the service a few things by now).
    const std::int64_t first_id = reply_id(tree);
    EXPECT_GT(first_id, 0) << tree;
    EXPECT_NE(first_id, 41) << tree;
    EXPECT_NE(tree.find(R"("path":"notes.txt")"), std::string::npos) << tree;
    const std::string command = page_call(
        view, "daemon", R"({ op: { op: "command", argv: ["status"], cwd: ")" + ws + R"(", env: {}, text: true } })");
    EXPECT_NE(command.find(R"("data":{"code":0,)"), std::string::npos) << command;
    EXPECT_NE(command.find(R"("text":")"), std::string::npos) << command;
    // A refusal of the service is a reply, not a rejection.
    const std::string refused = page_call(view, "daemon", R"({ op: { op: "tree", workspace: "/nowhere" } })");
    EXPECT_NE(refused.find(R"("ok":true,"value":{"error":)"), std::string::npos) << refused;

    // Fifty page requests at once, each answered to its own caller: every one asks about a path of its own.
    const std::string fifty = page_eval(view, R"js(
      const call = (n) => new Promise((resolve) => {
        const id = 5000 + n;
        window.addEventListener("message", function h(e) {
          if (e.data && e.data.kind === "reply" && e.data.id === id) {
            window.removeEventListener("message", h);
            resolve(e.data.ok && e.data.value.ok && JSON.stringify(e.data.value.data.gone) === JSON.stringify(["gone-" + n + ".txt"]));
          }
        });
        window.postMessage({ tag: "norvane-shell", kind: "call", id, command: "daemon",
                             args: { op: { op: "tree", workspace: ")js" +
                                                  ws + R"js(", paths: ["gone-" + n + ".txt"] } } }, "*");
      });
      const all = await Promise.all(Array.from({ length: 50 }, (_, n) => call(n)));
      return String(all.filter((ok) => ok).length);)js");
    EXPECT_EQ(fifty, "50");

    // The service's own events reach the page: a change in the watched workspace.
    page_call(view, "daemon", R"({ op: { op: "subscribe", workspaces: "all" } })");
    std::ofstream(workspace_ / "more.txt") << "more";
    wait_for_event(view, R"("event":"workspaceChanged")");

    // The service is restarted: the page hears it go, and the bridge reconnects at once, starting it anew. (The
    // command line's `daemon stop` would wait for the lock that the new service already holds.)
    const std::string restart = page_call(view, "daemon", R"({ op: { op: "restart" } })");
    EXPECT_TRUE(restart.find(R"("ok":true,"value":{)") != std::string::npos ||
                restart == R"({"ok":false,"error":"the Norvane daemon closed the connection"})")
        << restart;
    wait_for_event(view, R"({"event":"disconnected"})");
    wait_for_event(view, R"({"event":"disconnected"},{"event":"connected",)");
    const std::string again = page_call(view, "daemon", R"({ op: { op: "tree", workspace: ")" + ws + R"(" } })");
    // Ids start again on the new connection: more than fifty requests went over the old one.
    EXPECT_GT(reply_id(again), 0) << again;
    EXPECT_LT(reply_id(again), 50) << again;
    EXPECT_EQ(page_events(view).find("unreachable"), std::string::npos) << page_events(view);
  });
  const shell::RunResult result = shell::run(std::move(config));
  EXPECT_EQ(result.exit_code, 0) << result.error;
}

}  // namespace
}  // namespace norvane::desktop::app
