// The page's repository panel in the real window, against the real background service and
// norvane-testserver: the linked workspace's tree fills, a new file is added and submitted, an edit on
// disk shows as "Modified" once the service reports it, a check-out and a second submit, and both
// revisions are in the project's history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop_testutil.h"
#include "lib/app.h"
#include "shell/testing.h"
#include "testserver_harness.h"

namespace norvane::desktop::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::page_call;
using shell::testing::page_eval;

const fs::path kNorvaneCli = NORVANE_BIN_PATH;

// Polls the page until the expression is true; while it waits long, what the page shows is logged.
void wait_until(WebKitWebView* view, const std::string& condition) {
  for (int polls = 1; page_eval(view, "return (" + condition + ") ? '1' : '';") != "1"; ++polls) {
    page_eval(view, "await new Promise((r) => setTimeout(r, 20)); return '';");
    if (polls % 250 == 0) {
      std::fprintf(
          stderr, "still waiting for %s; the page shows: %s\n", condition.c_str(),
          page_eval(
              view,
              "return JSON.stringify(window.__events).slice(0, 800) + [...document.querySelectorAll('.repo-panel, "
              ".nrv-confirm-dialog, .app-banner')].map((e) => e.innerText).join(' | ').slice(0, 1500);")
              .c_str());
    }
  }
}

// Selects one row and waits until the panel has drawn the selection (the toolbar acts on what is drawn).
void select(WebKitWebView* view, const std::string& path) {
  page_eval(view, "window.__select(\"" + path + "\"); return '';");
  wait_until(view, "window.__row(\"" + path + "\")?.classList.contains(\"tree-node--selected\")");
}

// Helpers inside the page: find a row by its project path, read its chip, select it, press a toolbar
// action, and fill and send the submit dialog.
constexpr const char* kPageHelpers = R"js(
  window.__events = [];
  window.addEventListener("message", (e) => {
    if (e.data && e.data.tag === "norvane-shell" && e.data.kind === "event") window.__events.push(e.data.payload);
  });
  window.__row = (path) => document.querySelector(`.repo-panel .tree-node[data-node-id$="/${path}"]`);
  window.__chip = (path) => {
    const label = window.__row(path)?.querySelector(".status-chip-label");
    return label ? label.textContent : "";
  };
  window.__select = (path) => {
    const row = window.__row(path);
    row.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    window.dispatchEvent(new MouseEvent("mouseup"));
    row.dispatchEvent(new MouseEvent("click", { bubbles: true, button: 0 }));
  };
  window.__act = (id) => document.querySelector(`.repo-panel .toolbar-btn[data-action=${id}]`).click();
  window.__submitRows = () => document.querySelectorAll(".app-modal--revision .revision-file-row").length;
  window.__send = (text) => {
    const field = document.querySelector(".app-modal--revision textarea");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
    setTimeout(() => document.querySelector(".app-modal--revision .app-modal-footer .nrv-btn--primary").click(), 0);
  };
  window.__dialog = () => document.querySelector(".app-modal--revision, .nrv-confirm-dialog")?.textContent ?? "";
  return "";)js";

class RepositoryThroughTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testserver::harness::TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    workspace_ = sandbox_.root() / "Moon";
    stop_file_ = sandbox_.root() / "no-more-starts";
    starter_ = sandbox_.root() / "norvane-starter";
    std::ofstream(starter_) << "#!/bin/sh\n[ -e '" << stop_file_.string() << "' ] && exit 3\nexec '"
                            << kNorvaneCli.string() << "' \"$@\"\n";
    ::chmod(starter_.c_str(), 0755);
    env_ = sandbox_.environment({"NORVANE_PASSWORD=ann-password-1"});
    for (const std::string& entry : env_) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::setenv("NORVANE_BIN", starter_.c_str(), 1);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"setup", server_->http_origin(), server_->setup_code(), "--user", "@ann"},
          {"addproject", "Moon"},
          {"assignmember", "@ann", "Moon"},
          {"link", "Moon", workspace_.string()}}) {
      args.insert(args.begin(), kNorvaneCli.string());
      ASSERT_TRUE(testing::run(args, env_)) << args[1];
    }
    std::ofstream(workspace_ / "notes.txt") << "first words\n";
  }
  void TearDown() override {
    std::ofstream(stop_file_) << "";
    testing::run({kNorvaneCli.string(), "daemon", "stop"}, env_);
  }

  // The project's history as the service's command line answers it.
  std::string history(WebKitWebView* view) {
    return page_call(
        view, "daemon",
        R"({ op: { op: "command", argv: ["log", "--json"], cwd: ")" + workspace_.string() + R"(", env: {} } })");
  }

  testing::Sandbox sandbox_;
  std::unique_ptr<testserver::harness::TestServer> server_;
  fs::path workspace_, stop_file_, starter_;
  std::vector<std::string> env_;
};

TEST_F(RepositoryThroughTheWindow, TreeFillsAddSubmitEditShowsModifiedCheckoutAndSubmitAgain) {
  shell::AppConfig config = app_config();
  config.identifier += ".repositorytest";
  config.data_dir = sandbox_.root() / "webview";
  auto inner = config.setup;
  config.setup = [&](shell::AppHandle& app) -> std::expected<void, std::string> {
    auto done = inner(app);
    if (!done) return done;
    WebKitWebView* view = shell::testing::main_view(app);
    shell::testing::wait_loaded(view);
    page_eval(view, kPageHelpers);

    // The linked workspace's tree fills with the new file, not yet added.
    wait_until(view, R"(window.__chip("notes.txt") === "Not added")");
    select(view, "notes.txt");
    page_eval(view, R"(window.__act("add"); return "";)");
    wait_until(view, R"(window.__chip("notes.txt") === "Marked for add")");

    page_eval(view, R"(window.__act("submit"); return "";)");
    wait_until(view, "window.__submitRows() === 1");
    EXPECT_NE(page_eval(view, "return window.__dialog();").find("notes.txt(Added)"), std::string::npos)
        << page_eval(view, "return window.__dialog();");
    page_eval(view, R"(window.__send("First notes"); return "";)");
    wait_until(
        view,
        R"(!document.querySelector(".app-modal--revision") && window.__row("notes.txt") && window.__chip("notes.txt") === "")");
    EXPECT_NE(history(view).find("First notes"), std::string::npos) << history(view);

    // An edit on disk, without a check-out, shows once the service reports the change.
    std::ofstream(workspace_ / "notes.txt", std::ios::app) << "more words\n";
    wait_until(view, R"(window.__chip("notes.txt") === "Modified")");

    select(view, "notes.txt");
    page_eval(view, R"(window.__act("checkout"); return "";)");
    wait_until(view, R"(window.__chip("notes.txt") === "Checked out, Modified")");

    page_eval(view, R"(window.__act("submit"); return "";)");
    wait_until(view, "window.__submitRows() === 1");
    page_eval(view, R"(window.__send("More notes"); return "";)");
    wait_until(view, R"(!document.querySelector(".app-modal--revision") && window.__chip("notes.txt") === "")");
    const std::string log = history(view);
    EXPECT_NE(log.find("More notes"), std::string::npos) << log;
    EXPECT_NE(log.find("First notes"), std::string::npos) << log;
    EXPECT_EQ(page_eval(view, R"(return document.querySelector(".nrv-confirm-dialog")?.textContent ?? "";)"), "");

    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    return {};
  };
  const shell::RunResult result = shell::run(std::move(config));
  EXPECT_EQ(result.exit_code, 0) << result.error;
}

}  // namespace
}  // namespace norvane::desktop::app
