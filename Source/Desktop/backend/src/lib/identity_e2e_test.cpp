// The connections dialog in the real window and page, against the real background service and a
// test server on HTTPS with a self-signed certificate: the first connection shows the certificate's
// fingerprint and is trusted, the person signs in and links a project to a folder; once the server has
// restarted with another certificate, signing in again shows the changed identity with both fingerprints.
#include <gtest/gtest.h>

#include "testserver_harness.h"
#include "window_service_testutil.h"

namespace norvane::desktop::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::page_eval;

const fs::path kCliProgram = NORVANE_BIN_PATH;

// Page helpers, put before every script: waiting for a condition (a bounded number of polls, so a
// broken step ends the test with its name instead of hanging it), filling a field as typing does, and
// finding a dialog's button by its text.
const std::string kHelpers = R"js(
  const until = async (what, f) => {
    for (let i = 0; i < 1500; i++) {
      const v = f();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 20));
    }
    const shown = [...document.querySelectorAll(".app-modal-title, .connection-card-error, .project-join-error, .app-banner-text")];
    throw new Error("never happened: " + what + "; shown: " + shown.map((e) => e.textContent).join(" / "));
  };
  const fill = (label, value) => {
    const el = document.querySelector(`input[aria-label="${label}"]`);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  // Buttons of the open dialogs only (the menu bar has a "Sign In" button too).
  const button = (text) => [...document.querySelectorAll(".app-modal button")].find((b) => b.textContent.trim() === text);
  const press = async (text) => (await until("a button " + text, () => button(text))).click();
  const title = () => [...document.querySelectorAll(".app-modal-title")].map((t) => t.textContent).pop();
)js";

std::string run_page(WebKitWebView* view, const std::string& body) {
  return page_eval(view, kHelpers + "try {" + body + "} catch (e) { return 'failed: ' + e.message; }");
}

class ConnectionsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::harness::Options options;
    options.tls = true;
    auto started = testserver::harness::TestServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    ASSERT_TRUE(server_->seed_account("@ann", "ann-password-1", "admin"));
    ASSERT_TRUE(server_->seed_project("Moon", {"@ann"}));
    workspace_ = sandbox_.root() / "Moon";
    fs::create_directories(workspace_);
    stop_file_ = sandbox_.root() / "no-more-starts";
    env_ = testing::use_service_starter(sandbox_, kCliProgram, stop_file_);
  }
  void TearDown() override {
    std::ofstream(stop_file_) << "";
    testing::run({kCliProgram.string(), "daemon", "stop"}, env_);
  }

  testing::Sandbox sandbox_;
  std::unique_ptr<testserver::harness::TestServer> server_;
  fs::path workspace_, stop_file_;
  std::vector<std::string> env_;
};

TEST_F(ConnectionsEndToEnd, TrustSignInAndLinkThenAChangedCertificateShowsTheChangedIdentity) {
  auto other = testserver::harness::make_self_signed(sandbox_.root(), "other");
  ASSERT_TRUE(other) << other.error();
  ASSERT_NE(other->fingerprint, server_->fingerprint());
  const std::string origin = server_->https_origin();
  const std::string host = origin.substr(std::string("https://").size());

  shell::AppConfig config = testing::window_test_config(sandbox_, ".identitytest", [&](WebKitWebView* view) {
    // Nobody is signed in: the page opens the sign-in dialog by itself. The address is typed with its
    // scheme; the trust step shows it without.
    EXPECT_EQ(run_page(view, R"js(
      await until("the sign-in dialog", () => title() === "Sign In");
      fill("Server (host:port)", ")js" +
                                 origin + R"js(");
      fill("@username", "ann");
      fill("Password", "ann-password-1");
      await press("Sign In");
      await until("the trust dialog", () => title() === "Trust this server?");
      return [document.querySelector(".app-modal-body strong").textContent,
              document.querySelector(".trust-fingerprint").textContent].join(" | ");)js"),
              host + " | " + server_->fingerprint());

    // Trusted, signed in: the projects sheet lists Moon; linking it asks for a folder (answered here in
    // place of the system's folder chooser) and runs the link.
    const std::string folder = workspace_.string();
    EXPECT_EQ(run_page(view, R"js(
      window.__chooser = [];
      window.addEventListener("message", (e) => {
        const m = e.data;
        if (!m || m.tag !== "norvane-shell" || m.kind !== "call" || m.command !== "shell:dialog.open") return;
        e.stopImmediatePropagation();
        window.__chooser.push(m.args.title);
        window.postMessage({ tag: "norvane-shell", kind: "reply", id: m.id, ok: true, value: ")js" +
                                 folder + R"js(" }, "*");
      }, true);
      await press("Trust and connect");
      const row = await until("the Moon row", () => document.querySelector('.project-row[data-project="Moon"]'));
      await until("Link Workspace", () => row.querySelector(".project-row-action").textContent === "Link Workspace");
      row.querySelector(".project-row-action").click();
      await until("the linked row " + JSON.stringify(window.__chooser), () => row.querySelector(".project-row-action").textContent === "Opened");
      return [window.__chooser.join(","), row.querySelector(".project-row-path").textContent].join(" | ");)js"),
              "Choose the folder for Moon | " + folder);

    // Signed out (the device stays registered), then the server presents another certificate: signing in
    // again stops at the changed identity, showing the trusted fingerprint and the presented one.
    EXPECT_EQ(run_page(view, R"js(
      await press("Sign Out");
      await until("the sign-in form", () => title() === "Sign In");
      return "signed out";)js"),
              "signed out");
    // The server restarts on its port with another certificate (its files replaced), as a reinstalled
    // server does; connections to the old one end with it.
    const std::string trusted = server_->fingerprint();
    const testserver::harness::Certificate& files = *server_->certificate();
    fs::copy_file(other->cert, files.cert, fs::copy_options::overwrite_existing);
    fs::copy_file(other->key, files.key, fs::copy_options::overwrite_existing);
    auto restarted = server_->restart();
    EXPECT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(
        run_page(view, R"js(
      // The page may meet the new certificate on its own first (reconnecting), or ask to sign in again.
      await until("the password field or the changed identity",
                  () => document.querySelector('input[aria-label="Password"]') || title() === "Server identity changed");
      if (title() !== "Server identity changed") {
        fill("Password", "ann-password-1");
        await press("Sign In");
      }
      await until("the changed identity", () => title() === "Server identity changed");
      const prints = [...document.querySelectorAll(".trust-fingerprint")].map((p) => p.textContent);
      const danger = document.querySelector(".app-modal-footer .nrv-btn--danger");
      const first = danger.textContent;
      danger.click();
      await until("the armed button", () => danger.textContent !== first);
      return [...prints, first, danger.textContent].join(" | ");)js"),
        trusted + " | " + other->fingerprint + " | Trust the new certificate… | Yes, trust " + other->fingerprint);
  });
  const shell::RunResult result = shell::run(std::move(config));
  EXPECT_EQ(result.exit_code, 0) << result.error;
}

}  // namespace
}  // namespace norvane::desktop::app
