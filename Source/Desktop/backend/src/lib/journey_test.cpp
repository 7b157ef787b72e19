// A person's road through the real program, in this process with the real window and page, the real
// background service and norvane-testserver: a cold start with no service running (the page says it is
// starting, then shows the signed-in pages), the organisation page reading the server's members, and a
// service killed under the page (the page says it is reconnecting, keeps its panels and reads the data
// again once the bridge has started a new service); and somebody new to the studio who signs in through
// the connections dialog, trusts the server, links a folder, edits a file, checks it out, submits it and
// finds the revision in the history. Every step leaves a screenshot in the test artefacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include "daemon/testutil.h"
#include "desktop_testutil.h"
#include "lib/app.h"
#include "shell/testing.h"
#include "testserver_harness.h"

namespace norvane::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kNorvaneProgram = NORVANE_BIN_PATH;
const fs::path kShots = fs::path(NORVANE_TEST_ARTEFACTS) / "desktop-journeys";

// A step that did not come about in time: the journey stops there (the window closes, the test fails).
struct StepFailed {};

// The longest a journey waits for one step; a step that never comes ends the test instead of hanging it.
constexpr auto kStepLimit = 120s;
// The longest a whole journey takes from the start of its set-up, whatever its steps wait: within the
// journeys' time limit (300 s, Source/Desktop/CMakeLists.txt), leaving the display's start, the
// window's closing and the tear-down theirs (half a minute on a loaded two-core machine).
constexpr auto kJourneyLimit = 240s;
Clock::time_point journey_deadline = Clock::now() + kJourneyLimit;

// When a step that begins now must have come about, and why that time.
struct StepEnd {
  Clock::time_point at;
  std::string limit;
};
StepEnd step_end() {
  const auto step = Clock::now() + kStepLimit;
  if (step < journey_deadline) return {step, "within " + std::to_string(kStepLimit.count()) + " s"};
  return {journey_deadline, "before the journey's " + std::to_string(kJourneyLimit.count()) + " s were up"};
}

std::chrono::milliseconds left_until(Clock::time_point end) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), 0ms);
}

// The page's answer to a script, waiting no longer than the journey has left (a second at least).
std::string ask_page(WebKitWebView* view, const std::string& body) {
  const std::chrono::milliseconds limit = shell::testing::kWaitLimit;
  return shell::testing::page_eval(view, body, std::clamp(left_until(journey_deadline), 1000ms, limit));
}

// Runs the main loop until `done` holds; the journey stops when it does not come about in time.
void step_until(const std::function<bool()>& done, const std::string& what) {
  const StepEnd end = step_end();
  if (!shell::testing::spin_until(done, left_until(end.at))) {
    ADD_FAILURE() << "never happened " << end.limit << ": " << what;
    throw StepFailed{};
  }
}

// Saves what the web view shows as a PNG, once the page's finite animations (a tab's colour fading in
// after a click) have ended and a frame has been drawn after them.
void snapshot(WebKitWebView* view, const std::string& name) {
  ask_page(view, R"js(
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => null)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return "";)js");
  // Shared with the callback, which still comes after a journey that gave up on it.
  struct Wait {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    ~Wait() {
      if (surface) cairo_surface_destroy(surface);
    }
  };
  auto wait = std::make_shared<Wait>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Wait>> held(static_cast<std::shared_ptr<Wait>*>(data));
        (*held)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*held)->done = true;
      },
      new std::shared_ptr<Wait>(wait));
  step_until([&] { return wait->done; }, "the picture " + name);
  ASSERT_NE(wait->surface, nullptr) << name;
  fs::create_directories(kShots);
  EXPECT_EQ(cairo_surface_write_to_png(wait->surface, (kShots / (name + ".png")).c_str()), CAIRO_STATUS_SUCCESS);
}

// Evaluates a JavaScript expression in the page until it gives "1" (the page changes on its own time).
// Now and then it says what it is waiting for and how the page begins, so a stuck step explains itself;
// when the step's time is up the journey stops with everything the page shows.
void wait_page(WebKitWebView* view, const std::string& condition) {
  const std::string body = "return (" + condition + ") ? '1' : '0';";
  const StepEnd end = step_end();
  for (int round = 1; ask_page(view, body) != "1"; ++round) {
    if (Clock::now() > end.at) {
      ADD_FAILURE() << "never happened " << end.limit << ": " << condition << "\nthe page shows:\n"
                    << shell::testing::page_eval(view, "return document.body.innerText;", 10s);
      throw StepFailed{};
    }
    ask_page(view, "await new Promise((r) => setTimeout(r, 20)); return '';");
    if (round % 250 == 0) {
      std::cerr << "still waiting for " << condition
                << "; the page begins: " << ask_page(view, "return document.body.innerText.slice(0, 600);") << "\n";
    }
  }
}

// A text as a JavaScript string literal.
std::string js(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A button of the open dialogs (the menu bar has a "Sign In" button too), found by its text.
std::string dialog_button(const std::string& text) {
  return "[...document.querySelectorAll('.app-modal button')].find((b) => b.textContent.trim() === " + js(text) + ")";
}

// Presses a button of the open dialogs once it is there and enabled.
void press(WebKitWebView* view, const std::string& text) {
  wait_page(view, dialog_button(text) + "?.disabled === false");
  ask_page(view, dialog_button(text) + ".click(); return '';");
}

// The title of the dialog drawn last, or "".
std::string dialog_title(WebKitWebView* view) {
  return ask_page(view,
                  "return [...document.querySelectorAll('.app-modal-title')].map((t) => t.textContent).pop() ?? '';");
}

// Types `text` on the keyboard into the page's field `selector`, focused first as a click would.
// `shows` is what the field then holds.
void type_into(WebKitWebView* view, const std::string& selector, const std::string& text, const std::string& shows) {
  const std::string field = "document.querySelector(" + js(selector) + ")";
  ask_page(view, field + ".focus(); return '';");
  wait_page(view, "document.hasFocus() && document.activeElement === " + field);
  if (!testing::run({"xdotool", "type", "--delay", "5", text})) {
    ADD_FAILURE() << "xdotool could not type into " << selector;
    throw StepFailed{};
  }
  wait_page(view, field + ".value === " + js(shows));
}

// Presses one key (an X key name) on the keyboard.
void key(const std::string& name) {
  if (!testing::run({"xdotool", "key", name})) {
    ADD_FAILURE() << "xdotool could not press " << name;
    throw StepFailed{};
  }
}

// The system folder chooser the page asked for, once it shows; none before.
GtkFileChooserDialog* shown_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Saves what a window of this program shows, once it has drawn two more frames, as a PNG.
void snapshot_window(GtkWidget* window, const std::string& name) {
  // Shared with the frame callback, which outlives a journey that gave up waiting for it.
  auto frames = std::make_shared<int>(0);
  gtk_widget_add_tick_callback(
      window,
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        return ++**static_cast<std::shared_ptr<int>*>(data) < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::shared_ptr<int>(frames), [](gpointer data) { delete static_cast<std::shared_ptr<int>*>(data); });
  gtk_widget_queue_draw(window);
  step_until([&] { return *frames >= 2; }, "two frames of " + name);
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  ASSERT_NE(shot, nullptr) << name;
  fs::create_directories(kShots);
  EXPECT_TRUE(gdk_pixbuf_save(shot, (kShots / (name + ".png")).c_str(), "png", nullptr, nullptr)) << name;
  g_object_unref(shot);
}

// Counts the dialogs the page opens, by the title each opened with (installed before the service comes,
// so every dialog it opens by itself is counted).
constexpr const char* kDialogCounter = R"js(
  window.__opened = [];
  let open = false;
  const look = () => {
    const title = document.querySelector("[role=dialog] .app-modal-title")?.textContent ?? null;
    if (title !== null && !open) window.__opened.push(title);
    open = title !== null;
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true });
  look();
  return "";)js";

std::string dialogs_opened(WebKitWebView* view) {
  return ask_page(view, "return window.__opened.join(',');");
}

std::string banner_text(WebKitWebView* view) {
  return ask_page(view,
                  "return [...document.querySelectorAll('.app-banner-text')].map((e) => e.textContent).join('|');");
}

std::string panels(WebKitWebView* view) {
  return ask_page(view, "return [...document.querySelectorAll('.panel-frame')].map((e) => e.dataset.panel).join(',');");
}

class Journey : public ::testing::Test {
 protected:
  // A person who has used the program before: signed in (remembered) with a linked workspace.
  virtual bool signed_in() const { return true; }
  // The server on HTTPS with a certificate of its own, which this computer does not trust yet.
  virtual bool tls() const { return false; }

  void SetUp() override {
    journey_deadline = Clock::now() + kJourneyLimit;
    testserver::harness::Options options;
    options.tls = tls();
    auto started = testserver::harness::TestServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    workspace_ = sandbox_.root() / "Moon";
    // The bridge starts the service through this script: it waits for the test's go-ahead, notes the
    // service's process id (exec keeps it) and stops starting services once the test is over.
    go_ = sandbox_.root() / "go";
    stop_ = sandbox_.root() / "no-more-starts";
    pid_file_ = sandbox_.root() / "service.pid";
    const fs::path starter = sandbox_.root() / "norvane-starter";
    // Every start the bridge tries while the service is held back waits here, so the wait polls gently:
    // a journey stuck on a slow machine must not add a storm of processes to it. A wait also ends with
    // the test's process: a test killed at its time limit leaves no starter polling behind it.
    std::ofstream(starter) << "#!/bin/sh\n[ -e '" << stop_.string() << "' ] && exit 3\n"
                           << "if [ \"$1\" = daemon ] && [ \"$2\" = serve ]; then\n"
                           << "  while [ ! -e '" << go_.string() << "' ]; do\n"
                           << "    [ -e '" << stop_.string() << "' ] && exit 3\n"
                           << "    kill -0 " << ::getpid() << " 2>/dev/null || exit 3\n    sleep 0.1\n  done\n"
                           << "  echo $$ >> '" << pid_file_.string() << "'\nfi\n"
                           << "exec '" << kNorvaneProgram.string() << "' \"$@\"\n";
    ::chmod(starter.c_str(), 0755);
    env_ = sandbox_.environment({"NORVANE_PASSWORD=ann-password-1"});
    for (const std::string& entry : env_) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::setenv("NORVANE_BIN", starter.c_str(), 1);
    if (!signed_in()) return;
    ASSERT_TRUE(testing::run({kNorvaneProgram.string(), "setup", server_->http_origin(), server_->setup_code(),
                              "--user", "@ann", "--remember"},
                             env_));
    auto bea = server_->seed_account("@bea", "bea-password-1");
    ASSERT_TRUE(bea) << bea.error();
    for (std::vector<std::string> args : {std::vector<std::string>{"addproject", "Moon"},
                                          {"assignmember", "@ann", "Moon"},
                                          {"assignmember", "@bea", "Moon"},
                                          {"link", "Moon", workspace_.string()}}) {
      args.insert(args.begin(), kNorvaneProgram.string());
      ASSERT_TRUE(testing::run(args, env_)) << args[1];
    }
    // The cold start: no service is running when the program starts.
    ASSERT_TRUE(testing::run({kNorvaneProgram.string(), "daemon", "stop"}, env_));
  }
  void TearDown() override {
    std::ofstream(stop_) << "";
    std::ofstream(go_) << "";
    testing::run({kNorvaneProgram.string(), "daemon", "stop"}, env_);
  }

  // Kills the services the starter let go that still run (the bridge may have started a few at once;
  // all but one gave way to the one holding the lock): how many. A number of one that gave way may
  // belong to another program by now, so only a process with this test's home is killed.
  std::size_t kill_services() const {
    const std::string mark = "HOME=" + (sandbox_.root() / "home").string();
    std::ifstream in(pid_file_);
    std::size_t killed = 0;
    for (pid_t pid = -1; in >> pid;) killed += daemon::testing::signal_own_process(pid, mark, SIGKILL);
    return killed;
  }

  // Bea's status line, set on the server as she would from her own computer.
  void set_bea_status(const std::string& text) {
    auto session = server_->login("@bea", "bea-password-1", "device-bea");
    ASSERT_TRUE(session) << session.error();
    const auto answer = server_->api("PATCH", "/api/account", {{"statusLine", text}}, (*session)["token"]);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  std::size_t member_reads_since(std::uint64_t since) const {
    auto list = server_->requests(since);
    std::size_t n = 0;
    if (!list) return 0;
    for (const auto& r : *list) {
      if (r.value("method", "") == "GET" && r.value("target", "").starts_with("/api/members")) ++n;
    }
    return n;
  }

  // The program run with `steps` once its page has loaded; the window is closed after them.
  void run_program(const std::string& name, const std::function<void(WebKitWebView*)>& steps) {
    shell::AppConfig config = app_config();
    config.identifier += "." + name;
    config.data_dir = sandbox_.root() / "webview";
    auto inner = config.setup;
    config.setup = [&](shell::AppHandle& app) -> std::expected<void, std::string> {
      auto done = inner(app);
      if (!done) return done;
      WebKitWebView* view = shell::testing::main_view(app);
      try {
        const StepEnd end = step_end();
        if (!shell::testing::wait_loaded(view, left_until(end.at))) {
          ADD_FAILURE() << "the page did not load " << end.limit;
          throw StepFailed{};
        }
        steps(view);
      } catch (const StepFailed&) {
        // The failure is recorded; the window closes as after the last step.
      }
      gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
      return {};
    };
    const shell::RunResult result = shell::run(std::move(config));
    EXPECT_EQ(result.exit_code, 0) << result.error;
  }

  testing::Sandbox sandbox_;
  std::unique_ptr<testserver::harness::TestServer> server_;
  fs::path workspace_, go_, stop_, pid_file_;
  std::vector<std::string> env_;
};

TEST_F(Journey, ColdStartThenTheOrganisationPageThenAKilledServiceIsReconnectedWithThePanelsKept) {
  set_bea_status("Rigging the dragon");
  run_program("journeytest", [&](WebKitWebView* view) {
    // No service yet, and the starter holds the new one back: the page says it is starting.
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.includes('starting')");
    EXPECT_EQ(banner_text(view), "Norvane's background service is starting…");
    EXPECT_EQ(panels(view), "");
    snapshot(view, "1-cold-start-starting");

    // The service comes: signed in with a linked workspace, the revision page and its panels show.
    std::ofstream(go_) << "";
    wait_page(view, "document.querySelector('.panel-frame[data-panel=repo]')");
    wait_page(view, "document.querySelectorAll('.app-banner-text').length === 0");
    EXPECT_EQ(panels(view), "repo,history");
    // Signed in already, so no connections dialog is asked for.
    EXPECT_EQ(ask_page(view, "return String(document.querySelectorAll('[role=dialog]').length);"), "0");
    snapshot(view, "2-connected");

    // The organisation page lists the project's members from the server.
    wait_page(view, "[...document.querySelectorAll('.menu-tab-btn')].some((b) => b.textContent === 'Organization')");
    ask_page(view,
             "[...document.querySelectorAll('.menu-tab-btn')].find((b) => b.textContent === 'Organization').click(); "
             "return '';");
    wait_page(view,
              "document.querySelector('.member-row[data-handle=\"@bea\"] .member-status')?.textContent === 'Rigging "
              "the dragon'");
    EXPECT_EQ(
        ask_page(view, "return document.querySelector('.member-row[data-handle=\"@ann\"] .member-name').textContent;"),
        "ann (you)");
    snapshot(view, "3-organization");
    const std::string shown = panels(view);

    // The service dies under the page; the starter holds the next one back. The page says it is
    // reconnecting and keeps its panels.
    fs::remove(go_);
    EXPECT_GT(kill_services(), 0U);
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.startsWith('Reconnecting to Norvane')");
    EXPECT_EQ(panels(view), shown);
    snapshot(view, "4-service-killed-reconnecting");

    // Meanwhile Bea changes her status. Once the bridge has started a new service, the page reads
    // the members again and shows it.
    set_bea_status("Lighting the cave");
    auto before = server_->requests();
    const std::uint64_t since = before && !before->empty() ? before->back().value("seq", std::uint64_t{0}) : 0;
    std::ofstream(go_) << "";
    wait_page(view,
              "document.querySelector('.member-row[data-handle=\"@bea\"] .member-status')?.textContent === 'Lighting "
              "the cave'");
    wait_page(view, "document.querySelectorAll('.app-banner-text').length === 0");
    EXPECT_EQ(panels(view), shown);
    EXPECT_GT(member_reads_since(since), 0U);
    snapshot(view, "5-reconnected-data-read-again");
  });
}

// The engine button in the repository panel's header installs the editor plug-in into the workspace's
// game project through the program's engine commands and the real service; the button then says so.
TEST_F(Journey, TheEngineButtonPlansAndInstallsThePluginIntoTheWorkspacesGameProject) {
  fs::create_directories(workspace_ / "Game");
  std::ofstream(workspace_ / "Game" / "Game.uproject") << R"({"FileVersion":3,"EngineAssociation":"5.4"})";
  // The command-line program where the plug-ins look for it.
  const fs::path bin = fs::path(std::getenv("HOME")) / ".local" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kNorvaneProgram, bin / "norvane");
  std::ofstream(go_) << "";
  const std::string button = "document.querySelector('.panel-frame[data-panel=repo] .engine-button')";
  const std::string label = button + "?.firstChild?.textContent";
  const std::string dialog_text = "document.querySelector('[role=dialog]')?.innerText ?? ''";
  run_program("enginejourneytest", [&](WebKitWebView* view) {
    wait_page(view, label + " === 'Engine Integration Available'");
    ask_page(view, "return " + button + ".click() ?? '';");
    wait_page(view, "document.querySelector('.engine-plan')?.textContent.startsWith('Will add')");
    EXPECT_EQ(ask_page(view, "return document.getElementById('engine-folder').value;"),
              (workspace_ / "Game" / "Plugins" / "NorvaneIntegration").string());
    snapshot(view, "engine-1-installer-plan");

    ask_page(view,
             "[...document.querySelectorAll('.app-modal-footer button')].find((b) => b.textContent === "
             "'Install').click(); return '';");
    wait_page(view, "document.querySelector('.engine-result, .engine-error')");
    EXPECT_EQ(ask_page(view, "return document.querySelector('.engine-result')?.textContent ?? 'failed: ' + " +
                                 dialog_text + ";")
                  .rfind("Installed.", 0),
              0U);
    snapshot(view, "engine-2-installed");
    ask_page(view,
             "[...document.querySelectorAll('.app-modal-footer button')].find((b) => b.textContent === "
             "'Close').click(); return '';");
    wait_page(view, label + " === 'Engine Integration Installed'");
    snapshot(view, "engine-3-button-installed");
  });
  EXPECT_TRUE(fs::exists(workspace_ / "Game" / "Plugins" / "NorvaneIntegration"));
}

// Somebody who never signed in on this computer.
class FirstJourney : public Journey {
 protected:
  bool signed_in() const override { return false; }
};

TEST_F(FirstJourney, ColdStartWithoutASignInShowsStartingThenNoPanelsAndAsksForTheConnectionsExactlyOnce) {
  run_program("firstjourneytest", [&](WebKitWebView* view) {
    ask_page(view, kDialogCounter);
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.includes('starting')");
    EXPECT_EQ(dialogs_opened(view), "");
    snapshot(view, "first-1-cold-start-starting");
    std::ofstream(go_) << "";
    wait_page(view,
              "document.querySelector('.app-banner-text')?.textContent === \"You aren't signed in to a server.\"");
    EXPECT_EQ(panels(view), "");
    EXPECT_EQ(ask_page(view, "return document.querySelector('.menu-bar-server-btn')?.textContent ?? '';"), "Sign In");
    // The connections dialog comes up by itself, once, showing the sign-in form.
    wait_page(view, "window.__opened.length > 0");
    EXPECT_EQ(dialogs_opened(view), "Sign In");
    EXPECT_EQ(ask_page(view, "return String(document.querySelectorAll('[role=dialog]').length);"), "1");
    snapshot(view, "first-2-connected-connections-dialog");

    // A reconnect does not ask again.
    ask_page(view, "document.querySelector('[role=dialog] .app-modal-close').click(); return '';");
    wait_page(view, "document.querySelectorAll('[role=dialog]').length === 0");
    fs::remove(go_);
    kill_services();
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.startsWith('Reconnecting to Norvane')");
    std::ofstream(go_) << "";
    wait_page(view,
              "document.querySelector('.app-banner-text')?.textContent === \"You aren't signed in to a server.\"");
    EXPECT_EQ(ask_page(view, "return String(document.querySelectorAll('[role=dialog]').length);"), "0");
    EXPECT_EQ(dialogs_opened(view), "Sign In");
    snapshot(view, "first-3-reconnected");
  });
}

// Somebody new to the studio, on a computer that has never reached its server (HTTPS, with a certificate
// this computer does not trust yet). Bea has submitted the project's first files from her own computer.
class NewPersonJourney : public Journey {
 protected:
  bool signed_in() const override { return false; }
  bool tls() const override { return true; }

  void SetUp() override {
    Journey::SetUp();
    if (HasFatalFailure()) return;
    ::unsetenv("NORVANE_PASSWORD");  // the password is typed into the page
    ASSERT_TRUE(server_->seed_account("@ann", "ann-password-1"));
    ASSERT_TRUE(server_->seed_account("@bea", "bea-password-1"));
    ASSERT_TRUE(server_->seed_project("Moon", {"@ann", "@bea"}));
    fs::create_directories(workspace_);
    // Bea's computer: a home and a service of its own.
    const fs::path bea_workspace = bea_.root() / "Moon";
    fs::create_directories(bea_workspace / "Art");
    std::ofstream(bea_workspace / "notes.txt") << "first words\n";
    std::ofstream(bea_workspace / "Art" / "rock.txt") << "grey\n";
    const std::vector<std::string> bea_env =
        bea_.environment({"NORVANE_PASSWORD=bea-password-1", "NORVANE_BIN=" + kNorvaneProgram.string()});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"login", "--server", server_->http_origin(), "--user", "@bea"},
          {"link", "Moon", bea_workspace.string()},
          {"-p", "Moon", "add"},
          {"-p", "Moon", "submit", "-m", "First notes"},
          {"daemon", "stop"}}) {
      std::vector<std::string> argv{kNorvaneProgram.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_TRUE(testing::run(argv, bea_env)) << args[0] << " " << args.back();
    }
  }

  testing::Sandbox bea_;
};

// Helpers inside the page for the repository panel: a row by its project path, its state chip, selecting
// it as a click does, and pressing a toolbar action once it is enabled.
constexpr const char* kRepositoryHelpers = R"js(
  window.__row = (path) => document.querySelector(`.repo-panel .tree-node[data-node-id$="/${path}"]`);
  window.__chip = (path) => window.__row(path)?.querySelector(".status-chip-label")?.textContent ?? "";
  window.__select = (path) => {
    const row = window.__row(path);
    row.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    window.dispatchEvent(new MouseEvent("mouseup"));
    row.dispatchEvent(new MouseEvent("click", { bubbles: true, button: 0 }));
  };
  window.__action = (id) => document.querySelector(`.repo-panel .toolbar-btn[data-action=${id}]`);
  window.__history = () => [...document.querySelectorAll(".history-table tbody tr:not(.history-row--status)")]
    .map((r) => [...r.cells].map((c) => c.textContent).join(" | "));
  return "";)js";

std::string active_tab(WebKitWebView* view) {
  return ask_page(view, "return document.querySelector('.repo-panel .panel-tab--active')?.textContent ?? '';");
}

void act(WebKitWebView* view, const std::string& action) {
  wait_page(view, "window.__action('" + action + "') && !window.__action('" + action +
                      "').classList.contains('toolbar-btn--disabled')");
  ask_page(view, "window.__action('" + action + "').click(); return '';");
}

void select_row(WebKitWebView* view, const std::string& path) {
  ask_page(view, "window.__select(" + js(path) + "); return '';");
  wait_page(view, "window.__row(" + js(path) + ")?.classList.contains('tree-node--selected')");
}

std::string chip(const std::string& path) {
  return "window.__chip(" + js(path) + ")";
}

TEST_F(NewPersonJourney, ColdStartAsksOnceThenSignInTrustLinkPullEditCheckOutSubmitAndTheRevisionInTheHistory) {
  const std::string host = server_->https_origin().substr(std::string("https://").size());
  const std::string folder = workspace_.string();
  run_program("newjourneytest", [&](WebKitWebView* view) {
    ask_page(view, kDialogCounter);
    ask_page(view, kRepositoryHelpers);

    // Nobody signed in, no service yet: the page says it is starting. Once the service has come, the
    // page asks for the connections by itself, once, with the sign-in form.
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.includes('starting')");
    snapshot(view, "new-01-cold-start-starting");
    std::ofstream(go_) << "";
    wait_page(view,
              "document.querySelector('.app-banner-text')?.textContent === \"You aren't signed in to a server.\"");
    wait_page(view, "window.__opened.length > 0");
    EXPECT_EQ(dialogs_opened(view), "Sign In");
    EXPECT_EQ(panels(view), "");
    snapshot(view, "new-02-connected-asks-to-sign-in");

    // The server, the handle (the field puts the "@" in front) and the password typed on the keyboard;
    // Enter signs in. The server is not trusted yet: its fingerprint is shown.
    type_into(view, "input[aria-label='Server (host:port)']", host, host);
    type_into(view, "input[aria-label='@username']", "ann", "@ann");
    type_into(view, "input[aria-label='Password']", "ann-password-1", "ann-password-1");
    snapshot(view, "new-03-sign-in-typed");
    key("Return");
    wait_page(view, "document.querySelector('.trust-fingerprint')");
    EXPECT_EQ(dialog_title(view), "Trust this server?");
    EXPECT_EQ(ask_page(view, "return document.querySelector('.trust-fingerprint').textContent;"),
              server_->fingerprint());
    EXPECT_EQ(ask_page(view, "return document.querySelector('.app-modal-body strong').textContent;"), host);
    snapshot(view, "new-04-trust-this-server");

    // Trusted and signed in: the same dialog turns into the server's projects.
    press(view, "Trust and connect");
    const std::string row = "document.querySelector('.project-row[data-project=Moon]')";
    wait_page(view, row + "?.querySelector('.project-row-action')?.textContent === 'Link Workspace'");
    EXPECT_EQ(ask_page(view, "return " + row + ".querySelector('.project-row-path').textContent;"),
              "No workspace folder chosen");
    snapshot(view, "new-05-projects");

    // Link Workspace asks the system's folder chooser, titled for the project.
    ask_page(view, row + ".querySelector('.project-row-action').click(); return '';");
    GtkFileChooserDialog* chooser = nullptr;
    step_until([&] { return (chooser = shown_file_chooser()) != nullptr; }, "the folder chooser");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose the folder for Moon");
    // The person goes to the folder in the chooser and presses its accept button.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    step_until(
        [&] {
          gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
          const bool there = now && folder == now;
          g_free(now);
          return there;
        },
        "the chooser in " + folder);
    snapshot_window(GTK_WIDGET(chooser), "new-06-folder-chooser");
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(accept, nullptr);
    gtk_button_clicked(GTK_BUTTON(accept));
    step_until([&] { return shown_file_chooser() == nullptr; }, "the folder chosen");

    wait_page(view, row + ".querySelector('.project-row-action').textContent === 'Opened'");
    EXPECT_EQ(ask_page(view, "return " + row + ".querySelector('.project-row-path').textContent;"), folder);
    // Sign-in form, trust and projects were one dialog, opened once.
    EXPECT_EQ(dialogs_opened(view), "Sign In");
    snapshot(view, "new-07-linked");
    press(view, "Close");
    wait_page(view, "document.querySelectorAll('[role=dialog]').length === 0");

    // The trees fill: the Server tab lists Bea's files, and the history her revision.
    EXPECT_EQ(panels(view), "repo,history");
    ask_page(view,
             "[...document.querySelectorAll('.repo-panel .panel-tab')].find((t) => t.textContent === "
             "'Server').click(); return '';");
    wait_page(view, "window.__row('notes.txt') && window.__row('Art')");
    wait_page(view, "window.__history().length === 1");
    EXPECT_NE(ask_page(view, "return window.__history()[0];").find("First notes"), std::string::npos);
    EXPECT_EQ(active_tab(view), "Server");
    snapshot(view, "new-08-server-tree-filled");

    // Pull Latest brings the files into the folder; the Workspace tab lists them up to date.
    act(view, "pull");
    wait_page(view, "window.__action('pull') && !document.querySelector('.repo-panel .toolbar--busy')");
    step_until([&] { return fs::exists(workspace_ / "notes.txt"); }, "notes.txt on disk");
    ask_page(view,
             "[...document.querySelectorAll('.repo-panel .panel-tab')].find((t) => t.textContent === "
             "'Workspace').click(); return '';");
    wait_page(view, "window.__row('notes.txt') && " + chip("notes.txt") + " === ''");
    EXPECT_EQ(active_tab(view), "Workspace");
    snapshot(view, "new-09-pulled-workspace-tree-filled");

    // An edit on disk, without a check-out, shows once the service reports it.
    std::ofstream(workspace_ / "notes.txt", std::ios::app) << "more words\n";
    wait_page(view, chip("notes.txt") + " === 'Modified'");
    snapshot(view, "new-10-edit-on-disk-modified");

    // Checked out from the toolbar.
    select_row(view, "notes.txt");
    act(view, "checkout");
    wait_page(view, chip("notes.txt") + " === 'Checked out, Modified'");
    snapshot(view, "new-11-checked-out");

    // Submitted with a description typed into the submit dialog.
    act(view, "submit");
    wait_page(view, "document.querySelectorAll('.app-modal--revision .revision-file-row').length === 1");
    EXPECT_EQ(dialog_title(view), "Submit a new revision");
    EXPECT_EQ(ask_page(view, "return document.querySelector('.app-modal--revision .revision-file-row').textContent;"),
              "notes.txt(Edited)");
    type_into(view, ".app-modal--revision textarea", "More notes", "More notes");
    snapshot(view, "new-12-submit-dialog");
    press(view, "Submit 1 file");
    wait_page(view, "!document.querySelector('.app-modal--revision') && " + chip("notes.txt") + " === ''");

    // The history shows the new revision, by Ann, above Bea's.
    wait_page(view, "window.__history().length === 2");
    const std::string newest = ask_page(view, "return window.__history()[0];");
    EXPECT_EQ(newest.rfind("2 | ", 0), 0U) << newest;
    EXPECT_NE(newest.find("ann"), std::string::npos) << newest;
    EXPECT_NE(newest.find("More notes"), std::string::npos) << newest;
    snapshot(view, "new-13-history-shows-the-new-revision");
  });
}

}  // namespace
}  // namespace norvane::desktop::app
