// Start-up of `norvane_desktop` to the first frame of its page, with the background service already
// running: each run starts the built program on a virtual display and waits for its paint report (the
// first frame drawn after the page's script has rendered). Beside it, in the same run and taking turns,
// the floor of the web view itself: a bare GTK window with a WebKitGTK view showing a static heading,
// timed to its first frame the same way. Reports both medians of 20 runs after a warm-up, and the ratio.
// Without a display it runs itself again under tools/with-display.sh.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop_testutil.h"
#include "platform/process.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using namespace norvane::desktop::testing;
using norvane::bench::seconds_of;

constexpr int kRuns = 20;
const char* self_path = nullptr;

// The peer: a bare window and web view; writes "painted" to descriptor 3 after its first frame.
int bare_web_view() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "paint");
  g_signal_connect(content, "script-message-received::paint",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     [[maybe_unused]] auto n = write(3, "painted\n", 8);
                   }),
                   nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
      " webkit.messageHandlers.paint.postMessage(''))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body style='background:#141414;color:#ddd'><h1>Norvane</h1></body></html>",
                            "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// One timed start of PROGRAM to its paint report; the program is ended afterwards.
double time_to_paint(const fs::path& program, const std::vector<std::string>& env) {
  double seconds = -1;
  Child child;
  const double took = seconds_of([&] {
    child = start(program, env, true);
    if (!wait_painted(child.paint_fd)) return;
    seconds = 0;
  });
  kill(child.pid, SIGTERM);
  wait_exit(child.pid);
  close(child.stderr_fd);
  close(child.paint_fd);
  return seconds < 0 ? -1 : took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool service_running(const Sandbox& sandbox) {
  auto status = run({NORVANE_BIN, "daemon", "status", "--json"}, sandbox.environment());
  return status && status->find("\"running\":true") != std::string::npos;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  Sandbox sandbox;
  const auto env = sandbox.environment();
  if (!norvane::platform::spawn_detached(NORVANE_BIN, {"daemon", "serve"}, env)) {
    state.SkipWithError("the service did not start");
    return;
  }
  for (int i = 0; i < 500 && !service_running(sandbox); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> desktop;
  std::vector<double> bare;
  for (auto _ : state) {
    time_to_paint(NORVANE_DESKTOP_BIN, env);  // warm-up: caches and the web view's data folder
    time_to_paint(self_path, sandbox.environment({"NORVANE_BENCH_BARE_VIEW=1"}));
    for (int i = 0; i < kRuns; ++i) {
      desktop.push_back(time_to_paint(NORVANE_DESKTOP_BIN, env));
      bare.push_back(time_to_paint(self_path, sandbox.environment({"NORVANE_BENCH_BARE_VIEW=1"})));
    }
  }
  run({NORVANE_BIN, "daemon", "stop", "--json"}, env);
  if (std::find(desktop.begin(), desktop.end(), -1) != desktop.end() ||
      std::find(bare.begin(), bare.end(), -1) != bare.end()) {
    state.SkipWithError("a start ended before its first paint");
    return;
  }
  state.counters["desktop_ms"] = median(desktop) * 1e3;
  state.counters["bare_webview_ms"] = median(bare) * 1e3;
  state.counters["ratio"] = median(desktop) / median(bare);
}
BENCHMARK(BM_StartupToFirstPaint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  self_path = argv[0];
  if (std::getenv("NORVANE_BENCH_BARE_VIEW")) return bare_web_view();
  if (!std::getenv("DISPLAY")) {
    std::vector<char*> args{const_cast<char*>("bash"), const_cast<char*>(NORVANE_WITH_DISPLAY)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("bash", args.data());
    return 127;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
