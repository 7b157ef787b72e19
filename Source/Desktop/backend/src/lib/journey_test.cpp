// A person's road through the real program, in this process with the real window and page, the real
// background service and norvane-testserver: a cold start with no service running (the page says it is
// starting, then shows the signed-in pages), the organisation page reading the server's members, and a
// service killed under the page (the page says it is reconnecting, keeps its panels and reads the data
// again once the bridge has started a new service). Every step leaves a screenshot in the test artefacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>

#include "desktop_testutil.h"
#include "lib/app.h"
#include "shell/testing.h"
#include "testserver_harness.h"

namespace norvane::desktop::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::page_eval;

const fs::path kNorvaneProgram = NORVANE_BIN_PATH;
const fs::path kShots = fs::path(NORVANE_TEST_ARTEFACTS) / "desktop-journeys";

// Saves what the web view shows as a PNG.
void snapshot(WebKitWebView* view, const std::string& name) {
  struct Wait {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } wait;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        w->done = true;
      },
      &wait);
  shell::testing::spin_until([&] { return wait.done; });
  ASSERT_NE(wait.surface, nullptr) << name;
  fs::create_directories(kShots);
  EXPECT_EQ(cairo_surface_write_to_png(wait.surface, (kShots / (name + ".png")).c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(wait.surface);
}

// Evaluates a JavaScript expression in the page until it gives "1" (the page changes on its own time).
// Now and then it says what it is waiting for and what the page shows, so a stuck step explains itself.
void wait_page(WebKitWebView* view, const std::string& condition) {
  const std::string body = "return (" + condition + ") ? '1' : '0';";
  for (int round = 1; page_eval(view, body) != "1"; ++round) {
    page_eval(view, "await new Promise((r) => setTimeout(r, 20)); return '';");
    if (round % 250 == 0) {
      std::cerr << "still waiting for " << condition
                << "; the page shows: " << page_eval(view, "return document.body.innerText.slice(0, 400);") << "\n";
    }
  }
}

std::string banner_text(WebKitWebView* view) {
  return page_eval(view,
                   "return [...document.querySelectorAll('.app-banner-text')].map((e) => e.textContent).join('|');");
}

std::string panels(WebKitWebView* view) {
  return page_eval(view,
                   "return [...document.querySelectorAll('.panel-frame')].map((e) => e.dataset.panel).join(',');");
}

class Journey : public ::testing::Test {
 protected:
  // A person who has used the program before: signed in (remembered) with a linked workspace.
  virtual bool signed_in() const { return true; }

  void SetUp() override {
    auto started = testserver::harness::TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    workspace_ = sandbox_.root() / "Moon";
    // The bridge starts the service through this script: it waits for the test's go-ahead, notes the
    // service's process id (exec keeps it) and stops starting services once the test is over.
    go_ = sandbox_.root() / "go";
    stop_ = sandbox_.root() / "no-more-starts";
    pid_file_ = sandbox_.root() / "service.pid";
    const fs::path starter = sandbox_.root() / "norvane-starter";
    std::ofstream(starter) << "#!/bin/sh\n[ -e '" << stop_.string() << "' ] && exit 3\n"
                           << "if [ \"$1\" = daemon ] && [ \"$2\" = serve ]; then\n"
                           << "  while [ ! -e '" << go_.string() << "' ]; do\n"
                           << "    [ -e '" << stop_.string() << "' ] && exit 3\n    sleep 0.02\n  done\n"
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

  // The services the starter let go that still run (the bridge may have started a few at once; all but
  // one gave way to the one holding the lock).
  std::vector<pid_t> live_services() const {
    std::ifstream in(pid_file_);
    std::vector<pid_t> out;
    for (pid_t pid = -1; in >> pid;) {
      if (pid > 0 && ::kill(pid, 0) == 0) out.push_back(pid);
    }
    return out;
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
      shell::testing::wait_loaded(view);
      steps(view);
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
    EXPECT_EQ(page_eval(view, "return String(document.querySelectorAll('[role=dialog]').length);"), "0");
    snapshot(view, "2-connected");

    // The organisation page lists the project's members from the server.
    wait_page(view, "[...document.querySelectorAll('.menu-tab-btn')].some((b) => b.textContent === 'Organization')");
    page_eval(view,
              "[...document.querySelectorAll('.menu-tab-btn')].find((b) => b.textContent === 'Organization').click(); "
              "return '';");
    wait_page(view,
              "document.querySelector('.member-row[data-handle=\"@bea\"] .member-status')?.textContent === 'Rigging "
              "the dragon'");
    EXPECT_EQ(
        page_eval(view, "return document.querySelector('.member-row[data-handle=\"@ann\"] .member-name').textContent;"),
        "ann (you)");
    snapshot(view, "3-organization");
    const std::string shown = panels(view);

    // The service dies under the page; the starter holds the next one back. The page says it is
    // reconnecting and keeps its panels.
    fs::remove(go_);
    const std::vector<pid_t> killed = live_services();
    EXPECT_FALSE(killed.empty());
    for (pid_t pid : killed) EXPECT_EQ(::kill(pid, SIGKILL), 0);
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
    page_eval(view, "return " + button + ".click() ?? '';");
    wait_page(view, "document.querySelector('.engine-plan')?.textContent.startsWith('Will add')");
    EXPECT_EQ(page_eval(view, "return document.getElementById('engine-folder').value;"),
              (workspace_ / "Game" / "Plugins" / "NorvaneIntegration").string());
    snapshot(view, "engine-1-installer-plan");

    page_eval(view,
              "[...document.querySelectorAll('.app-modal-footer button')].find((b) => b.textContent === "
              "'Install').click(); return '';");
    wait_page(view, "document.querySelector('.engine-result, .engine-error')");
    EXPECT_EQ(page_eval(view, "return document.querySelector('.engine-result')?.textContent ?? 'failed: ' + " +
                                  dialog_text + ";")
                  .rfind("Installed.", 0),
              0U);
    snapshot(view, "engine-2-installed");
    page_eval(view,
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

TEST_F(FirstJourney, ColdStartWithoutASignInShowsStartingThenNoPanelsAndAsksForTheConnectionsOnlyOnce) {
  run_program("firstjourneytest", [&](WebKitWebView* view) {
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.includes('starting')");
    snapshot(view, "first-1-cold-start-starting");
    std::ofstream(go_) << "";
    wait_page(view,
              "document.querySelector('.app-banner-text')?.textContent === \"You aren't signed in to a server.\"");
    EXPECT_EQ(panels(view), "");
    EXPECT_EQ(page_eval(view, "return document.querySelector('.menu-bar-server-btn')?.textContent ?? '';"), "Sign In");
    // The connections dialog comes up by itself at most once (it is the connections view's to draw).
    const std::string dialogs = "return String(document.querySelectorAll('[role=dialog]').length);";
    const std::string first = page_eval(view, dialogs);
    EXPECT_LE(std::stoi(first), 1);
    snapshot(view, "first-2-connected");

    // A reconnect does not ask again.
    page_eval(view, "document.querySelector('[role=dialog] .app-modal-close')?.click(); return '';");
    fs::remove(go_);
    for (pid_t pid : live_services()) ::kill(pid, SIGKILL);
    wait_page(view, "document.querySelector('.app-banner-text')?.textContent.startsWith('Reconnecting to Norvane')");
    std::ofstream(go_) << "";
    wait_page(view,
              "document.querySelector('.app-banner-text')?.textContent === \"You aren't signed in to a server.\"");
    EXPECT_EQ(page_eval(view, dialogs), "0");
    snapshot(view, "first-3-reconnected");
  });
}

}  // namespace
}  // namespace norvane::desktop::app
