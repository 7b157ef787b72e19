// The backend command registry: its names, argument decoding, the sender check, and the two commands
// that reach the service, against a scripted service on a local socket.
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "bridge/bridge_testutil.h"
#include "daemon/testutil.h"

namespace norvane::desktop::app {
namespace {

using namespace std::chrono_literals;

using Outcome = std::expected<json::Value, std::string>;

// Flattens both outcomes into one text, so a test compares a single string. Object keys come out
// in alphabetical order, whatever order they were built in, and the expected texts follow that.
std::string shown(const Outcome& r) {
  return r ? json::to_json(*r) : "error: " + r.error();
}

// Runs the real bridge against a scripted service. A test makes a call through call() and plays
// the service with answer_next(); as call() waits for its answer, a command that needs the service
// has to be called from another thread.
class Commands : public ::testing::Test {
 protected:
  // The order matters: the settings folder exists before the service uses it, the service is there
  // before the bridge starts, and the connection is accepted and welcomed last, so each test
  // begins with a connected peer.
  void SetUp() override {
    std::filesystem::create_directories(scratch_.settings());
    service_.emplace(scratch_.settings());
    bridge::Options options;
    options.settings_folder = scratch_.settings();
    // A path that doesn't exist, so no installed command-line program can be started by a test.
    options.program = "/nonexistent/norvane";
    options.timings.sleep = sleeper_.function();
    context_.bridge = std::make_shared<AppBridge>(AppBridge{bridge::start(std::move(options))});
    // Stands in for the browser: it records the address, then succeeds or fails as `opener_error_`
    // says.
    context_.open_url = [this](std::string_view address) -> std::expected<void, std::string> {
      opened_.emplace_back(address);
      if (opener_error_.empty()) return {};
      return std::unexpected(opener_error_);
    };
    peer_.emplace(service_->accept());
    // The version given here is the one daemon_status reports as daemonVersion.
    peer_->welcome("0.5.1");
  }
  void TearDown() override {
    // Drops the fixture's hold on the bridge before the service it talks to goes away.
    context_.bridge.reset();
    service_.reset();
    sleeper_.release();
  }

  // Calls the command from the main window and gives its one answer (or "not found").
  std::string call(std::string command, json::Value args, std::string window = "main") {
    std::promise<Outcome> answer;
    auto future = answer.get_future();
    // Shared rather than on the stack, so a second answer arriving after this function has
    // returned still has a counter to raise. Only the first sets the promise, as setting it twice
    // would throw.
    auto count = std::make_shared<int>(0);
    const bool handled = dispatch_command(context_, shell::Call{command, std::move(args), std::move(window)},
                                          [&answer, count](Outcome r) {
                                            if (++*count == 1) answer.set_value(std::move(r));
                                          });
    // Returns without waiting: an unhandled call never gets an answer, so the future would block
    // for good.
    if (!handled) return "not found";
    std::string text = shown(future.get());
    EXPECT_EQ(*count, 1);
    return text;
  }
  // Answers the service's next request with `data` and gives the request.
  std::string answer_next(std::string_view reply_tail) {
    json::Value request = peer_->next();
    // `reply_tail` starts with a comma and closes the object: for request 1, `,"ok":true}` makes
    // {"id":1,"ok":true}. Echoing the id is what lets the bridge match the reply to its request.
    peer_->send(R"({"id":)" + std::to_string(*request.find("id")->as_i64()) + std::string(reply_tail));
    return json::to_json(request);
  }
  std::string hosting_panel(std::string_view reply_tail) {
    // The call waits for the service's reply, which this thread has to send, so the two can't
    // share a thread.
    auto done = std::async(std::launch::async, [&] {
      return call("open_hosting_panel", json::Value::Object{{"server", "https://s"}});
    });
    sent_ = answer_next(reply_tail);
    return done.get();
  }

  // Declared first and so destroyed last, after the service and the peer that work in its folder.
  daemon::testing::ScratchFolder scratch_;
  std::optional<bridge::testing::FakeService> service_;
  std::optional<bridge::testing::Peer> peer_;
  bridge::testing::Sleeper sleeper_{0};
  CommandContext context_;
  // Filled on the thread that runs the opener; tests read it once the answer has arrived, which is
  // after the opener has finished.
  std::vector<std::string> opened_;
  std::string opener_error_;
  std::string sent_;
};

// No case needs a reply from the peer: each is refused while decoding or answered locally. That is
// why call() can run here on the test's own thread.
TEST_F(Commands, TheRegistryHoldsTheTenNamesExactlyAndDecodesTheirArguments) {
  const std::vector<std::string_view> names(command_names().begin(), command_names().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "daemon", "daemon_status", "open_hosting_panel", "engine_capabilities", "engine_status",
                       "engine_plan", "engine_install", "engine_remove", "engine_cli_status", "engine_cli_install"}));
  // The engine commands that don't reach the service answer what the installer answers.
  const engine::AppResources& app = context_.engine_app;
  // Never created, so the plan stops with the system's own error text. Reaching that error shows
  // that the missing choice was accepted.
  const std::string missing = (scratch_.root() / "no-workspace").string();
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  };
  // Names must match to the letter, so a capital or a trailing space is not found. Expected engine
  // answers come from calling the installer directly, which keeps the cases independent of the
  // machine they run on.
  const std::vector<Case> cases = {
      {"Daemon", "{}", "not found"},
      {"daemon ", "{}", "not found"},
      {"daemon", "{}", "error: invalid args `op` for command `daemon`: command daemon missing required key op"},
      {"open_hosting_panel", R"({"server":5})",
       "error: invalid args `server` for command `open_hosting_panel`: invalid type: number, expected a string"},
      {"open_hosting_panel", "{}",
       "error: invalid args `server` for command `open_hosting_panel`: command open_hosting_panel missing "
       "required key server"},
      {"engine_capabilities", R"({"ignored":1})", shown(engine::engine_capabilities(app))},
      {"engine_status", "{}",
       "error: invalid args `workspace` for command `engine_status`: command engine_status missing required key "
       "workspace"},
      {"engine_status", R"({"workspace":"/w"})", shown(engine::engine_status(app, "/w"))},
      {"engine_plan", R"({"workspace":"/w","choice":"c","targetDir":3})",
       "error: invalid args `targetDir` for command `engine_plan`: invalid type: number, expected a string"},
      {"engine_plan", R"({"workspace":"/w","choice":5,"targetDir":"/t"})",
       "error: invalid args `choice` for command `engine_plan`: invalid type: number, expected a string"},
      // Without a choice (left out or null) a plan is the removal plan: it goes on to the workspace.
      {"engine_plan", R"({"workspace":")" + missing + R"(","targetDir":")" + missing + R"(/P"})",
       "error: " + missing + ": No such file or directory"},
      {"engine_plan", R"({"workspace":")" + missing + R"(","choice":null,"targetDir":")" + missing + R"(/P"})",
       "error: " + missing + ": No such file or directory"},
      {"engine_install", R"({"workspace":"/w","choice":null,"targetDir":"/t"})",
       "error: invalid args `choice` for command `engine_install`: invalid type: null, expected a string"},
      {"engine_remove", R"({"workspace":["/w"],"targetDir":"/t"})",
       "error: invalid args `workspace` for command `engine_remove`: invalid type: sequence, expected a string"},
      {"engine_cli_status", "{}", shown(engine::engine_cli_status(app))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.command, *json::parse_value(c.args), "main"), c.answer) << c.command << " " << c.args;
}

// A removal makes two requests one after the other, "refresh" and then "tree", each waiting on the
// command's own thread. The refusal of the second has to become the command's error.
TEST_F(Commands, AnEngineCommandReachesTheServiceThroughTheBridgeAndAnswersItsFailure) {
  const auto workspace = scratch_.root() / "work";
  std::filesystem::create_directories(workspace / "Plugins" / "NorvaneIntegration");
  // The plug-in folder and its descriptor are put in place so that the removal gets as far as
  // asking the service.
  std::ofstream(workspace / "Plugins" / "NorvaneIntegration" / "NorvaneIntegration.uplugin") << "{}";
  auto done = std::async(std::launch::async, [&] {
    return call("engine_remove",
                json::Value::Object{{"workspace", workspace.string()},
                                    {"targetDir", (workspace / "Plugins/NorvaneIntegration").string()}});
  });
  // Answered as completed, so the installer goes on to its next request.
  EXPECT_NE(answer_next(R"(,"ok":true,"data":{"started":true,"completed":true}})").find(R"("op":"refresh")"),
            std::string::npos);
  EXPECT_NE(answer_next(R"(,"ok":false,"error":"That folder isn't a linked workspace."})").find(R"("op":"tree")"),
            std::string::npos);
  // Only the reply's error text comes through, unlike `daemon`, which hands the page the whole
  // reply.
  EXPECT_EQ(done.get(), "error: That folder isn't a linked workspace.");
}

TEST_F(Commands, OnlyTheAppsOwnPageMayCall) {
  EXPECT_EQ(call("daemon_status", json::Value::Object{}, "other"),
            "error: Command daemon_status is only for the app's own page");
  // A call with no window name is refused like one from another window.
  EXPECT_EQ(call("daemon", json::Value::Object{{"op", json::Value::Object{}}}, ""),
            "error: Command daemon is only for the app's own page");
  // The name is checked before the window, so an unknown command is not found wherever it comes
  // from.
  EXPECT_EQ(call("nothing", json::Value::Object{}, "other"), "not found");
}

TEST_F(Commands, DaemonCarriesTheWholeReplyAndStatusAnswersAtOnce) {
  auto done = std::async(std::launch::async, [&] {
    return call("daemon", json::Value::Object{{"op", json::Value::Object{{"op", "tree"}, {"id", 9}}}});
  });
  // The page's own id, 9, is replaced by the bridge's, 1, as the bridge needs ids of its own to
  // match replies.
  EXPECT_EQ(answer_next(R"(,"ok":false,"error":"not signed in","code":"not-signed-in"})"), R"({"id":1,"op":"tree"})");
  // A reply with ok:false is still an answer for `daemon`, not an error: the page gets the code
  // along with the text.
  EXPECT_EQ(done.get(), R"({"code":"not-signed-in","error":"not signed in","id":1,"ok":false})");
  // No reply is scripted here, so this would hang if the status were asked of the service. Only
  // the start of the text is compared.
  EXPECT_TRUE(
      call("daemon_status", json::Value::Object{}).starts_with(R"({"connected":true,"daemonVersion":"0.5.1",)"));
}

// The window's thread hands a call to the service and goes back to the window: a request larger than the
// pipe holds, to a service that is not reading yet (busy, or hung), must not hold the window until it is read.
TEST_F(Commands, ARequestTheServiceIsNotReadingYetDoesNotHoldTheCallersThread) {
  // One round trip first: the connection is published, so the requests below go straight to the pipe.
  auto first = std::async(std::launch::async, [&] {
    return call("daemon", json::Value::Object{{"op", json::Value::Object{{"op", "welcome"}}}});
  });
  answer_next(R"(,"ok":true})");
  ASSERT_EQ(first.get(), R"({"id":1,"ok":true})");

  // 4 << 20 is 4,194,304 characters, sent as part of a single line.
  const std::string large(4 << 20, 'x');
  // Raises the peer's line limit to the client's own cap, so that it can read the large line once
  // it turns to it.
  peer_->accept_lines_up_to(daemon::client::kLineCap);
  struct Case {
    std::string command;
    json::Value args;
    std::string answer;  // to the service's refusal
  };
  // Both get the same refusal. `daemon` passes it on whole, with id 2 because the round trip above
  // used 1; the hosting panel finds no address in it and gives its fixed text.
  const std::vector<Case> cases = {
      {"daemon", json::Value::Object{{"op", json::Value::Object{{"op", "api"}, {"bodyBase64", large}}}},
       R"({"error":"no","id":2,"ok":false})"},
      {"open_hosting_panel", json::Value::Object{{"server", "https://" + large}},
       "error: " + std::string(kNoHostingPanelText)},
  };
  for (const Case& c : cases) {
    std::promise<Outcome> answer;
    auto answered = answer.get_future();
    // Dispatching from another thread lets a dispatcher that blocks show up as a timeout instead
    // of hanging the test.
    auto dispatched = std::async(std::launch::async, [&] {
      return dispatch_command(context_, shell::Call{c.command, c.args, "main"},
                              [&answer](Outcome r) { answer.set_value(std::move(r)); });
    });
    // The guard only bounds a failure: a dispatcher that returns at once is ready long before it.
    const bool returned = dispatched.wait_for(10s) == std::future_status::ready;
    answer_next(R"(,"ok":false,"error":"no"})");  // reading the line frees a dispatcher that waited for it
    EXPECT_TRUE(returned) << c.command << " held the caller's thread until the service read the request";
    // Waits for the dispatching thread to finish, so nothing still uses `answer` from there when
    // the loop moves on.
    EXPECT_TRUE(dispatched.get());
    EXPECT_EQ(shown(answered.get()), c.answer) << c.command;
  }
}

TEST_F(Commands, TheHostingPanelOpensOnlyAProperHttpsAddressAsOneArgument) {
  EXPECT_EQ(
      hosting_panel(R"(,"ok":true,"data":{"status":200,"body":{"manageUrl":"https://panel.example/manage?x=1"}}})"),
      "null");
  EXPECT_EQ(sent_, R"({"id":1,"method":"GET","op":"api","path":"/api/admin/limits","server":"https://s"})");
  // The query arrives intact and the whole address is one entry.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://panel.example/manage?x=1"});

  const std::string none = "error: " + std::string(kNoHostingPanelText);
  // Each reply leaves no usable address: a refusal, a 403 without manageUrl, a null, a body that
  // isn't an object, an address with no host, and one with a space that would smuggle in an
  // option.
  for (const char* tail :
       {R"(,"ok":false,"error":"not signed in to that server"})",
        R"(,"ok":true,"data":{"status":403,"body":{"error":"no","code":"forbidden"}}})",
        R"(,"ok":true,"data":{"status":200,"body":{"manageUrl":null}}})",
        R"(,"ok":true,"data":{"status":200,"body":"text"}})",
        R"(,"ok":true,"data":{"status":200,"body":{"manageUrl":"https://"}}})",
        R"(,"ok":true,"data":{"status":200,"body":{"manageUrl":"https://x.example/ --new-window"}}})"}) {
    EXPECT_EQ(hosting_panel(tail), none) << tail;
  }
  // Still the one from the first call, so none of the replies above reached the opener.
  EXPECT_EQ(opened_.size(), 1u);

  // From here the opener fails, and its own text must reach the page instead of the fixed one.
  opener_error_ = "couldn't open https://p.example: no browser";
  // The reply has no status: the command looks only for manageUrl and doesn't read the status.
  EXPECT_EQ(hosting_panel(R"(,"ok":true,"data":{"body":{"manageUrl":"https://p.example"}}})"),
            "error: couldn't open https://p.example: no browser");
}

TEST(HostingPanelAddress, IsHttpsWithAHostAndNothingHidden) {
  // Covers a host ended by nothing, by a slash and by a question mark, a port after a name, and a
  // port after a bracketed IPv6 address.
  for (const char* good : {"https://panel.example", "https://panel.example/", "https://panel.example:8443/a?b#c",
                           "https://[::1]:8443/manage", "https://p.example?x=1"}) {
    EXPECT_TRUE(is_hosting_panel_address(good)) << good;
  }
  // The scheme is compared as written, so capitals fail. The others fail on a user part or
  // backslash, an empty host, a port with a letter, an empty or unclosed bracket, or a blank or
  // control character anywhere, the ends included.
  for (const char* bad :
       {"https://", "http://panel.example", "HTTPS://panel.example", "https:/panel.example",
        "https://user@panel.example", "https://user:pw@panel.example/", "https://a\\@b.example", "https:///path",
        "https://:443/", "https://p.example:44x/", "https://p.example/a b", "https://p.example/\ta",
        "https://p.example/\x7f", "https://p.example\n", " https://p.example", "https://[]/", "https://[::1/",
        "file:///etc/passwd", "javascript:alert(1)"}) {
    EXPECT_FALSE(is_hosting_panel_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvane::desktop::app
