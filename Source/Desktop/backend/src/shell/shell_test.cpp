// The shell in this process with the page compiled into the program: page calls and their answers,
// events, the page's origin and its policy header, the security rules, a crashed web process, and local
// storage across a restart. Runs on the test's own virtual display and session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "shell/core.h"
#include "shell/page_testutil.h"
#include "shell/shell.h"
#include "shell/testing.h"

namespace norvane::desktop::shell {
namespace {

namespace fs = std::filesystem;
using testing::page_call;
using testing::page_eval;
using testing::spin_until;
using testing::wait_loaded;

constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'none'";

// The text of the page's first banner, once its script has drawn it (React renders after the load).
constexpr const char* kBannerText = R"js(
  for (let i = 0; i < 500; i++) {
    const banner = document.querySelector("#root .app-banner-text");
    const text = banner ? banner.textContent : "";
    if (text) return text;
    await new Promise((r) => setTimeout(r, 10));
  }
  return "";)js";

// The shell run with the embedded page and a small backend; `scenario` runs once the window exists.
struct Harness {
  fs::path data_dir;
  std::span<const PageFile> page_files = embedded_page_files();
  std::atomic<int> calls{0};
  std::function<void(AppHandle&, WebKitWebView*)> scenario;

  RunResult run() {
    AppConfig config{
        .identifier = "com.velstrom.norvane.shelltest",
        .name = "Norvane",
        .version = "0.5.1",
        .data_dir = data_dir,
        .page_files = page_files,
        .content_security_policy = std::string(kPolicy),
        .setup = [this](AppHandle& app) -> std::expected<void, std::string> {
          auto made = app.create_window(WindowSettings{});
          if (!made) return made;
          // The scenario starts once the entry page has loaded.
          auto* start = new std::pair<Harness*, AppHandle*>(this, new AppHandle(app));
          g_signal_connect_data(testing::main_view(app), "load-changed",
                                G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer d) {
                                  if (event != WEBKIT_LOAD_FINISHED) return;
                                  g_signal_handlers_disconnect_by_data(view, d);
                                  g_idle_add(
                                      [](gpointer d) {
                                        std::unique_ptr<std::pair<Harness*, AppHandle*>> pair(
                                            static_cast<std::pair<Harness*, AppHandle*>*>(d));
                                        std::unique_ptr<AppHandle> app(pair->second);
                                        pair->first->scenario(*app, testing::main_view(*app));
                                        if (WebKitWebView* still = testing::main_view(*app)) {
                                          gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(still)));
                                        }
                                        return G_SOURCE_REMOVE;
                                      },
                                      d);
                                }),
                                start, nullptr, GConnectFlags{});
          return {};
        },
        .dispatch = [this](Call call, Reply& reply) { return dispatch(std::move(call), reply); },
        .on_second_instance = {},
    };
    return shell::run(std::move(config));
  }

  bool dispatch(Call call, Reply& reply) {
    ++calls;
    if (call.command == "echo") {  // answered later, from another thread
      std::thread([args = call.args, r = std::move(reply)]() mutable { r.resolve(args); }).detach();
      return true;
    }
    if (call.command == "fail") {
      reply.reject("that did not work");
      return true;
    }
    if (call.command == "name") {  // a file name of this system, which need not be UTF-8
      reply.resolve(json::Value(std::string("caf\xe9.txt")));
      return true;
    }
    if (call.command == "drop") return true;  // never answers: the reply is dropped
    return false;
  }
};

class ShellPage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-shell-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
    harness_.data_dir = root_ / "webview";
  }
  void TearDown() override {
    std::error_code ec;  // the web view's own processes may still be closing their files
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  Harness harness_;
};

TEST_F(ShellPage, CallsGetExactlyOneAnswerEachAndEventsArriveInOrder) {
  harness_.scenario = [](AppHandle& app, WebKitWebView* view) {
    // The page's script ran under the policy: the shell is drawn (without a backend the service banner says
    // it is starting), and the shell marked the document.
    EXPECT_EQ(page_eval(view, kBannerText), "Norvane's background service is starting…");
    EXPECT_EQ(page_eval(view, "return document.documentElement.dataset.norvaneWindowControls;"), "page");

    EXPECT_EQ(page_call(view, "echo", "{ n: 5, s: 'x' }"), R"({"ok":true,"value":{"n":5,"s":"x"}})");
    EXPECT_EQ(page_call(view, "fail", "{}"), R"({"ok":false,"error":"that did not work"})");
    EXPECT_EQ(page_call(view, "Echo", "{}"), R"({"ok":false,"error":"Command Echo not found"})");
    EXPECT_EQ(page_call(view, "drop", "{}"), R"({"ok":false,"error":"the command ended without an answer"})");
    // Arguments the reader refuses still get an answer: half of a surrogate pair (text cut inside an
    // emoji), and nesting deeper than the reader goes.
    EXPECT_EQ(page_call(view, "echo", R"({ s: "a\uD83Db" })"),
              R"({"ok":false,"error":"the call could not be read: unexpected end of hex escape at line 1 column 39"})");
    EXPECT_EQ(page_call(view, "echo", R"({ deep: JSON.parse("[".repeat(200) + "]".repeat(200)) })"),
              R"({"ok":false,"error":"the call could not be read: recursion limit exceeded at line 1 column 159"})");
    // An answer the page cannot receive (a file name that is not UTF-8) is refused rather than lost.
    EXPECT_EQ(page_call(view, "name", "{}"), R"({"ok":false,"error":"the answer holds a text that is not UTF-8"})");
    EXPECT_EQ(page_call(view, "shell:opener.openUrl", "{ url: 'https://example.com' }"),
              R"({"ok":false,"error":"the shell operation shell:opener.openUrl is not allowed for the window main"})");
    EXPECT_EQ(page_call(view, "shell:window.isMaximized", "{}"), R"({"ok":true,"value":false})");
    EXPECT_EQ(page_call(view, "shell:app.identifier", "{}"), R"({"ok":true,"value":"com.velstrom.norvane.shelltest"})");

    // Two calls at once each get their own answer.
    EXPECT_EQ(page_eval(view, R"js(
      const call = (n) => new Promise((resolve) => {
        const id = 1000 + n;
        window.addEventListener("message", function h(e) {
          if (e.data && e.data.kind === "reply" && e.data.id === id) { window.removeEventListener("message", h); resolve(e.data.value.n); }
        });
        window.postMessage({ tag: "norvane-shell", kind: "call", id, command: "echo", args: { n } }, "*");
      });
      return JSON.stringify(await Promise.all([call(1), call(2), call(3)]));)js"),
              "[1,2,3]");

    // Events emitted from other threads reach the page's listeners in the order emitted.
    page_eval(view, R"js(
      window.__got = [];
      window.addEventListener("message", (e) => {
        if (e.data && e.data.tag === "norvane-shell" && e.data.kind === "event") window.__got.push(e.data.payload.n);
      });
      return "";)js");
    std::thread emitter([app] {
      for (int n = 0; n < 50; ++n) {
        json::Value::Object payload;
        payload.emplace("n", n);
        app.emit("daemon-event", json::Value(std::move(payload)));
      }
    });
    emitter.join();
    // Waits for all fifty, however slowly they come, then checks their order.
    std::string got;
    EXPECT_TRUE(spin_until([&] { return page_eval(view, "return String(window.__got.length >= 50);") == "true"; }));
    got = page_eval(view, "return JSON.stringify(window.__got);");
    std::string expected = "[";
    for (int n = 0; n < 50; ++n) expected += (n ? "," : "") + std::to_string(n);
    EXPECT_EQ(got, expected + "]");
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

TEST_F(ShellPage, AnEventHoldingATextThatIsNotUtf8ArrivesReadableAndLaterEventsStillArrive) {
  harness_.scenario = [](AppHandle& app, WebKitWebView* view) {
    page_eval(view, R"js(
      window.__got = [];
      window.addEventListener("message", (e) => {
        if (e.data && e.data.tag === "norvane-shell" && e.data.kind === "event") window.__got.push(e.data.payload);
      });
      return "";)js");
    // A file name of this system (in a value and as a key), then a plain event after it.
    app.emit("daemon-event", json::Value(json::Value::Object{
                                 {"event", "x"}, {"paths", json::Value::Array{std::string("caf\xe9.txt")}}}));
    app.emit("daemon-event", json::Value(json::Value::Object{{"caf\xe9", 1}}));
    app.emit("daemon-event", json::Value(json::Value::Object{{"event", "after"}}));
    // Events arrive in order: once the last one is there, so is everything before it.
    EXPECT_TRUE(spin_until(
        [&] { return page_eval(view, "return String(window.__got.some((p) => p.event === 'after'));") == "true"; }));
    EXPECT_EQ(page_eval(view, "return JSON.stringify(window.__got);"),
              "[{\"event\":\"x\",\"paths\":[\"caf\xEF\xBF\xBD.txt\"]},{\"caf\xEF\xBF\xBD\":1},{\"event\":\"after\"}]");
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

TEST_F(ShellPage, ServesTheEntryPageWithItsPolicyAndFallsBackToItForUnknownPaths) {
  harness_.scenario = [](AppHandle&, WebKitWebView* view) {
    // The policy in force is the answer's header: an inline script is blocked, and the violation names it.
    const std::string blocked = R"js(
      const seen = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.originalPolicy), { once: true }));
      const s = document.createElement("script");
      s.textContent = "window.__inline = true;";
      document.body.appendChild(s);
      const policy = await seen;
      return JSON.stringify({ ran: window.__inline === true, policy });)js";
    const std::string expected = R"({"ran":false,"policy":")" + std::string(kPolicy) + "\"}";
    EXPECT_EQ(page_eval(view, blocked), expected);

    // A missing file answers the entry page, with the same policy.
    webkit_web_view_load_uri(view, "norvane://app/assets/no-such-icon.svg");
    wait_loaded(view);
    EXPECT_NE(page_eval(view, "return document.documentElement.outerHTML;").find("<div id=\"root\">"),
              std::string::npos);
    EXPECT_EQ(page_eval(view, blocked), expected);
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

TEST_F(ShellPage, ServesAFileHoldingZeroBytesWhole) {
  // A zero byte is a character like any other in a script's text (and common in images and fonts): the
  // bytes after it reach the web view as they are.
  const std::string script = std::string("window.__text = \"a") + '\0' + "b" + '\0' + "c\";";
  const std::string blobs[] = {
      testing::compressed_as_embedded(
          "<!doctype html><html><head><script src=\"/assets/zero.js\"></script></head><body></body></html>"),
      testing::compressed_as_embedded(script)};
  const PageFile files[] = {{"/index.html", blobs[0]}, {"/assets/zero.js", blobs[1]}};
  harness_.page_files = files;
  harness_.scenario = [](AppHandle&, WebKitWebView* view) {
    EXPECT_EQ(page_eval(view, "return JSON.stringify(Array.from(window.__text || '', (c) => c.charCodeAt(0)));"),
              "[97,0,98,0,99]");
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

TEST_F(ShellPage, AForeignPageInTheViewGetsNoAnswerAndCannotNavigateAway) {
  harness_.scenario = [this](AppHandle&, WebKitWebView* view) {
    // The page cannot leave its origin or open windows.
    page_eval(view, "location.href = 'https://example.com/'; window.open('https://example.com/'); return '';");
    EXPECT_EQ(page_eval(view, "return location.href;"), "norvane://app/");

    // A foreign page loaded in spite of the rules (the navigation check held off for the test).
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    std::vector<gulong> held;
    while (gulong id = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                             signal, 0, nullptr, nullptr, nullptr)) {
      g_signal_handler_block(view, id);
      held.push_back(id);
    }
    ASSERT_FALSE(held.empty());
    webkit_web_view_load_html(view, "<html><body>foreign</body></html>", "https://foreign.example/");
    wait_loaded(view);
    for (gulong id : held) g_signal_handler_unblock(view, id);
    ASSERT_EQ(std::string(webkit_web_view_get_uri(view)), "https://foreign.example/");

    const int before = harness_.calls.load();
    EXPECT_EQ(page_eval(view, R"js(
      const handlers = window.webkit && window.webkit.messageHandlers;
      const seen = [];
      window.addEventListener("message", (e) => { if (e.data && e.data.kind === "reply") seen.push(e.data); });
      window.postMessage({ tag: "norvane-shell", kind: "call", id: 1, command: "echo", args: {} }, "*");
      await new Promise((r) => setTimeout(r, 0));
      return JSON.stringify({ marked: document.documentElement.dataset.norvaneShell || null,
                              handler: !!(handlers && handlers.norvane), replies: seen.length });)js"),
              R"({"marked":null,"handler":false,"replies":0})");
    // Whatever the foreign page sent has reached this process by now (its messages travel in order).
    EXPECT_EQ(harness_.calls.load(), before);
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

TEST_F(ShellPage, ACrashedWebProcessReloadsThePage) {
  harness_.scenario = [](AppHandle&, WebKitWebView* view) {
    webkit_web_view_terminate_web_process(view);
    wait_loaded(view);
    EXPECT_EQ(page_call(view, "echo", "{ again: true }"), R"({"ok":true,"value":{"again":true}})");
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

// What the drag source offers: the files (addresses separated by blanks). With a gate, the first answer
// is held until the gate file exists, while the drag goes on; `asked` and `ended` are files it writes
// when the files are asked for and when a drag has ended.
struct DragOffer {
  std::string uris;
  std::string gate;
  std::string asked;
  std::string ended;
};

// Offers files for dragging, as a file manager would.
GtkWidget* drag_source_window(DragOffer* offer) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_move(GTK_WINDOW(window), 1500, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  auto give = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer d) {
    auto* offer = static_cast<DragOffer*>(d);
    if (!offer->asked.empty()) std::ofstream(offer->asked) << "asked";
    if (!offer->gate.empty()) {
      // The drag goes on (this loop keeps serving the pointer) while the answer waits.
      while (!fs::exists(offer->gate)) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
      }
      offer->gate.clear();
    }
    gchar** uris = g_strsplit(offer->uris.c_str(), " ", 0);
    gtk_selection_data_set_uris(data, uris);
    g_strfreev(uris);
  };
  auto ended = +[](GtkWidget*, GdkDragContext*, gpointer d) {
    auto* offer = static_cast<DragOffer*>(d);
    if (!offer->ended.empty()) std::ofstream(offer->ended) << "ended";
  };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give), offer);
  g_signal_connect(box, "drag-end", G_CALLBACK(ended), offer);
  gtk_widget_show_all(window);
  return window;
}

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Starts the drag source, another program as a file manager is (this test program in its source
// role), with the NORVANE_DRAG_* settings given, and waits until its window is up.
GPid start_drag_source(const fs::path& root, const std::vector<std::pair<const char*, std::string>>& settings) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string ready = (root / "source-ready").string();
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "NORVANE_DRAG_READY", ready.c_str(), TRUE);
  for (const auto& [name, value] : settings) env = g_environ_setenv(env, name, value.c_str(), TRUE);
  gchar* source_argv[] = {const_cast<gchar*>(self.c_str()),
                          const_cast<gchar*>("--gtest_filter=ShellPage.DragSourcePhase"), nullptr};
  GPid source = 0;
  const bool started = g_spawn_async(nullptr, source_argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &source, nullptr);
  g_strfreev(env);
  EXPECT_TRUE(started);
  EXPECT_TRUE(spin_until([&] { return fs::exists(ready); }));
  return source;
}

// Runs xdotool with the arguments while this loop keeps serving the window system.
void pointer(const std::string& steps) {
  const std::string command = "xdotool " + steps;
  GPid pid = 0;
  gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()), nullptr};
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                            nullptr, nullptr, &pid, nullptr));
  // Shared with the watch, which outlives a wait that gave up.
  auto ended = std::make_shared<bool>(false);
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid, [](GPid, gint, gpointer d) { **static_cast<std::shared_ptr<bool>*>(d) = true; },
      new std::shared_ptr<bool>(ended), [](gpointer d) { delete static_cast<std::shared_ptr<bool>*>(d); });
  EXPECT_TRUE(spin_until([&] { return *ended; })) << command;
}

// The page's record of drop events, once it holds the text; gives up after many looks, so a fault fails
// the test.
std::string drops_with(WebKitWebView* view, std::string_view text) {
  std::string drops;
  for (int look = 0; look < 2000 && drops.find(text) == std::string::npos; ++look) {
    drops = page_eval(view, R"js(
      await new Promise((r) => setTimeout(r, 5));
      return JSON.stringify(window.__drops);)js");
  }
  return drops;
}

constexpr const char* kRecordDrops = R"js(
  window.__drops = [];
  window.addEventListener("message", (e) => {
    const m = e.data;
    if (m && m.tag === "norvane-shell" && m.kind === "event" && m.event === "shell:file-drop") window.__drops.push(m.payload);
  });
  return "";)js";

// Presses on the source and drags into the view, near (290, 190).
void drag_into(WebKitWebView* view) {
  int vx = 0, vy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &vx, &vy);
  pointer("mousemove --sync 1550 150 mousedown 1 mousemove_relative --sync 20 20 mousemove --sync " +
          std::to_string(vx + 290) + " " + std::to_string(vy + 190));
}

// Moves the pointer to (300, 200) in the view.
void move_in(WebKitWebView* view) {
  int vx = 0, vy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &vx, &vy);
  pointer("mousemove --sync " + std::to_string(vx + 300) + " " + std::to_string(vy + 200));
}

TEST_F(ShellPage, ADroppedFileBecomesAnEventAndNeverNavigatesTheView) {
  harness_.scenario = [this](AppHandle&, WebKitWebView* view) {
    page_eval(view, kRecordDrops);
    // Two files, the second named by bytes that are not UTF-8 (as a file of this system may be).
    const fs::path dropped = root_ / "dropped file.txt";
    const fs::path unreadable = root_ / "caf\xe9.txt";
    std::ofstream(dropped) << "x";
    std::ofstream(unreadable) << "x";
    const GPid source =
        start_drag_source(root_, {{"NORVANE_DRAG_SOURCE", file_uri(dropped) + " " + file_uri(unreadable)}});
    // Once the page heard the drag enter, the pointer moves on to (300, 200) in the view and lets go.
    drag_into(view);
    drops_with(view, "\"enter\"");
    move_in(view);
    drops_with(view, "\"over\"");
    pointer("mouseup 1");
    const std::string drops = drops_with(view, "\"drop\"");
    // The name that is not UTF-8 reaches the page with its odd byte replaced.
    const std::string paths = dropped.string() + R"(",")" + (root_ / "caf\xEF\xBF\xBD.txt").string();
    EXPECT_NE(drops.find(R"({"paths":[")" + paths + R"("],"position":{"x":300,"y":200},"type":"drop"})"),
              std::string::npos)
        << drops;
    EXPECT_NE(drops.find(R"("type":"enter")"), std::string::npos) << drops;
    EXPECT_EQ(page_eval(view, "return location.href;"), "norvane://app/");
    kill(source, SIGTERM);
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

TEST_F(ShellPage, TheFilesOfADragThatLeftBeforeTheyCameAreNotTakenForTheNextDrag) {
  harness_.scenario = [this](AppHandle& app, WebKitWebView* view) {
    page_eval(view, kRecordDrops);
    const fs::path first = root_ / "first.txt";
    const fs::path second = root_ / "second.txt";
    std::ofstream(first) << "x";
    std::ofstream(second) << "x";
    const fs::path gate = root_ / "gate";
    const fs::path asked = root_ / "asked";
    const fs::path ended = root_ / "ended";
    GPid source = start_drag_source(root_, {{"NORVANE_DRAG_SOURCE", file_uri(first)},
                                            {"NORVANE_DRAG_GATE", gate.string()},
                                            {"NORVANE_DRAG_ASKED", asked.string()},
                                            {"NORVANE_DRAG_ENDED", ended.string()}});
    // Counts the files' arrivals at the view, whoever handles them.
    int arrived = 0;
    const guint received = g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(
        received, 0,
        +[](GSignalInvocationHint*, guint, const GValue*, gpointer d) -> gboolean {
          ++*static_cast<int*>(d);
          return TRUE;
        },
        &arrived, nullptr);
    // The first drag enters, asks for its files, and leaves the window before they come.
    drag_into(view);
    EXPECT_TRUE(spin_until([&] { return fs::exists(asked); }));
    pointer("mousemove --sync 1570 170");
    AppHandle::Core& core = *app.core();
    EXPECT_TRUE(spin_until([&] { return core.main && !core.main->drag_entered && !core.main->leave_source; }));
    std::ofstream(gate) << "open";
    EXPECT_TRUE(spin_until([&] { return arrived > 0; }));
    while (g_main_context_iteration(nullptr, FALSE)) {}
    g_signal_remove_emission_hook(received, hook);
    pointer("mouseup 1");
    EXPECT_TRUE(spin_until([&] { return fs::exists(ended); }));
    kill(source, SIGTERM);
    fs::remove(root_ / "source-ready");
    // The next drag, from another source, carries the second file; once the page heard of it, it moves on
    // and is dropped.
    source = start_drag_source(root_, {{"NORVANE_DRAG_SOURCE", file_uri(second)}});
    const std::string before = page_eval(view, "return String(window.__drops.length);");
    drag_into(view);
    EXPECT_TRUE(spin_until([&] { return page_eval(view, "return String(window.__drops.length);") != before; }));
    move_in(view);
    drops_with(view, R"("x":300,"y":200},"type":"over")");
    pointer("mouseup 1");
    const std::string drops = drops_with(view, "\"drop\"");
    EXPECT_NE(drops.find(R"({"paths":[")" + second.string() + R"("],"position":{"x":300,"y":200},"type":"drop"})"),
              std::string::npos)
        << drops;
    EXPECT_EQ(drops.find(first.string()), std::string::npos) << drops;
    kill(source, SIGTERM);
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
}

// The drag source of the drop tests: a window offering files until the test ends it.
TEST_F(ShellPage, DragSourcePhase) {
  const char* uris = std::getenv("NORVANE_DRAG_SOURCE");
  const char* ready = std::getenv("NORVANE_DRAG_READY");
  if (!uris || !ready) GTEST_SKIP() << "run by the drop tests";
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  DragOffer offer{uris, setting("NORVANE_DRAG_GATE"), setting("NORVANE_DRAG_ASKED"), setting("NORVANE_DRAG_ENDED")};
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = drag_source_window(&offer);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window); }));
  gdk_display_sync(gdk_display_get_default());
  std::ofstream(ready) << "ready";
  gtk_main();
}

// One start of the program for the storage test: writes or reads the page's local storage.
TEST_F(ShellPage, StoragePhase) {
  const char* phase = std::getenv("NORVANE_STORAGE_PHASE");
  const char* dir = std::getenv("NORVANE_STORAGE_DIR");
  if (!phase || !dir) GTEST_SKIP() << "run by LocalStorageSurvivesARestart";
  harness_.data_dir = dir;
  std::string value;
  harness_.scenario = [&](AppHandle&, WebKitWebView* view) {
    if (std::string_view(phase) == "write") {
      // A key of the test's own: the page rewrites its own keys (a stored page it can't show becomes the default).
      value = page_eval(
          view, "localStorage.setItem('nrv-shell-test', 'history'); return localStorage.getItem('nrv-shell-test');");
    } else {
      value = page_eval(view, "return String(localStorage.getItem('nrv-shell-test'));");
    }
  };
  EXPECT_EQ(harness_.run().exit_code, 0);
  std::ofstream(fs::path(dir) / "phase-result") << value;
}

TEST_F(ShellPage, LocalStorageSurvivesARestart) {
  const fs::path data = root_ / "storage";
  auto run_phase = [&](const char* phase) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "NORVANE_STORAGE_PHASE=" + std::string(phase) + " NORVANE_STORAGE_DIR='" +
                                data.string() + "' '" + self + "' --gtest_filter=ShellPage.StoragePhase >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << phase;
    std::ifstream in(data / "phase-result");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(run_phase("write"), "history");
  EXPECT_EQ(run_phase("read"), "history");
}

}  // namespace
}  // namespace norvane::desktop::shell
