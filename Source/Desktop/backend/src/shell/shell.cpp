/*
 * Runs the desktop application and carries answers and events from any thread to the page. Work
 * for the page goes through Core::post into a queue guarded by a mutex, which one idle source
 * empties on the main loop's thread. Replies and events are written as JSON and must be UTF-8
 * before they reach the web view. The function run starts GTK, lets on_activate call the setup,
 * and on return ends the queue before it lets go of the window and the application.
 */
#include "shell/shell.h"

#include "names.h"
#include "platform/process.h"
#include "shell/core.h"
#include "shell/relay.h"

namespace norvane::desktop::shell {

namespace {

std::string json_text(const json::Value& value) {
  json::Writer writer;
  write_value(writer, value);
  return std::move(writer.out);
}

// True only while this thread owns the default main context, as it does while the main loop runs.
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// The value with each text (and key) that is not UTF-8 made readable, its ill-formed bytes replaced by
// U+FFFD.
json::Value readable(const json::Value& value) {
  if (const auto* text = value.if_string()) return json::Value(protocol::names::to_valid_utf8(*text));
  if (const auto* array = value.if_array()) {
    json::Value::Array out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(readable(item));
    return json::Value(std::move(out));
  }
  if (const auto* object = value.if_object()) {
    json::Value::Object out;
    // Two ill-formed keys can become the same text once repaired; the later one then replaces the
    // earlier.
    for (const auto& [key, item] : *object) out.insert_or_assign(protocol::names::to_valid_utf8(key), readable(item));
    return json::Value(std::move(out));
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------- the core

AppHandle::Core::Core(AppConfig c) : config(std::move(c)), pages(config.page_files, config.content_security_policy) {}

std::string AppHandle::Core::entry_uri() const {
#ifdef NORVANE_DESKTOP_DEVELOPMENT
  return "http://127.0.0.1:8765/";
#else
  return "norvane://app/";
#endif
}

bool AppHandle::Core::is_app_address(std::string_view uri) {
#ifdef NORVANE_DESKTOP_DEVELOPMENT
  if (uri.starts_with("http://127.0.0.1:8765/")) return true;
#endif
  return uri.starts_with("norvane://app/");
}

// Queues work from any thread. A burst of calls shares one idle source, as only the first after a
// drain schedules it; once end has run, work is dropped.
void AppHandle::Core::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  queue_.push_back(std::move(work));
  if (!scheduled_) {
    scheduled_ = true;
    // The id is stored while the lock is held, so a drain that starts at once has to wait and
    // cannot clear source_ before it is set.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain, this, nullptr);
  }
}

gboolean AppHandle::Core::drain(gpointer self) {
  auto* core = static_cast<Core*>(self);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(core->mutex_);
    // Takes the whole queue and frees the lock before running it, so a job may call post itself;
    // that work goes to a new source. source_ is cleared because this source ends on return, and
    // end must not remove it again.
    work.swap(core->queue_);
    core->scheduled_ = false;
    core->source_ = 0;
  }
  for (auto& job : work) job();
  return G_SOURCE_REMOVE;
}

void AppHandle::Core::end() {
  // Declared before the lock, so it is destroyed after the unlock: a dropped job's destructors may
  // call post, which would lock the same mutex again.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (source_) g_source_remove(source_);
  source_ = 0;
  scheduled_ = false;
  dropped.swap(queue_);
}

void AppHandle::Core::deliver_event(std::string_view event, const json::Value& payload) {
  if (!main || !main->view) return;
  // The page's side takes only UTF-8 (the web view runs no script that is not): an event holding another
  // text, such as a dropped file's name of this system, comes with that text made readable instead of
  // being lost.
  json::Writer writer;
  write_value(writer, payload);
  std::string payload_text = std::move(writer.out);
  // The repaired copy is made only when the writer met ill-formed text, so ordinary events are
  // written once.
  if (writer.invalid_text) payload_text = json_text(readable(payload));
  // JSON text serves directly as the script's arguments, with quoting done by the writer. The
  // guard makes the script do nothing in a document that has no relay, and it must run in the
  // relay's world, where that object lives.
  const std::string script = "globalThis.__norvaneRelay && globalThis.__norvaneRelay.event(" +
                             json_text(json::Value(protocol::names::to_valid_utf8(event))) + "," + payload_text + ")";
  webkit_web_view_evaluate_javascript(main->view, script.c_str(), static_cast<gssize>(script.size()), kRelayWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- replies

Reply::Target::~Target() {
  WebKitScriptMessageReply* held_reply = reply;
  JSCContext* held_context = context;
  // Holds the raw pointers and not the Target, which is already gone when a posted release runs.
  // The references are dropped on the main thread, where the web view's objects belong.
  auto release = [held_reply, held_context] {
    if (held_reply) webkit_script_message_reply_unref(held_reply);
    if (held_context) g_object_unref(held_context);
  };
  if (on_main_thread()) {
    release();
  } else if (auto c = core.lock()) {
    c->post(release);
  }
}

namespace {

void send_answer(const std::shared_ptr<Reply::Target>& target, bool ok, json::Value value, std::string error) {
  // The exchange lets exactly one caller through, even when two threads answer at once; later
  // answers are ignored.
  if (target->answered.exchange(true)) return;
  auto core = target->core.lock();
  if (!core) return;
  json::Value::Object answer;
  answer.emplace("ok", ok);
  if (ok) {
    answer.emplace("value", std::move(value));
  } else {
    answer.emplace("error", std::move(error));
  }
  json::Writer writer;
  write_value(writer, json::Value(std::move(answer)));
  std::string text = std::move(writer.out);
  // The page's side takes only UTF-8 (the script engine makes an empty string of anything else, and the
  // relay could not read it): an answer holding another text, such as a file name of this system that
  // is not UTF-8, is refused in its place.
  if (writer.invalid_text) text = json_text(json::Value(json::Value::Object{{"ok", false}, {"error", kNotUtf8Text}}));
  // The job shares the target, so the reply and its context stay alive until the main loop gets to
  // it.
  core->post([target, text = std::move(text)] {
    if (!target->reply || !target->context) return;
    JSCValue* result = jsc_value_new_string(target->context, text.c_str());
    webkit_script_message_reply_return_value(target->reply, result);
    g_object_unref(result);
  });
}

}  // namespace

Reply::Reply(std::shared_ptr<Target> target) : target_(std::move(target)) {}
// Moving leaves the source's pointer null, so its destructor does not refuse a request that has
// only changed hands.
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The request held until now is refused before it is overwritten, or its call in the page
    // would wait for ever.
    if (pending()) reject(std::string(kNoAnswerText));
    target_ = std::move(other.target_);
  }
  return *this;
}
Reply::~Reply() {
  // A Reply dropped without an answer, on an early return for example, still refuses the call, so
  // the page is not left waiting.
  if (pending()) reject(std::string(kNoAnswerText));
}

void Reply::resolve(json::Value value) {
  if (target_) send_answer(target_, true, std::move(value), {});
}
void Reply::reject(std::string text) {
  if (target_) send_answer(target_, false, nullptr, std::move(text));
}
bool Reply::pending() const {
  return target_ && !target_->answered.load();
}

// ---------------------------------------------------------------- the application handle

void AppHandle::emit(std::string_view event, json::Value payload) const {
  auto core = core_;
  // The name is copied because the caller's view may end before the job runs; the captured core
  // keeps the application state alive until then.
  core->post([core, event = std::string(event), payload = std::move(payload)] { core->deliver_event(event, payload); });
}

std::expected<void, std::string> AppHandle::open_url(std::string_view address) const {
  return open_https(address);
}

std::expected<void, std::string> AppHandle::reveal(const std::vector<std::filesystem::path>& items) const {
  return reveal_items(items);
}

StateStore& AppHandle::state() const {
  return core_->state;
}

std::filesystem::path AppHandle::resource_dir() const {
  auto self = platform::own_executable();
  return self ? self->parent_path() : std::filesystem::path();
}

// Acts only if the main window exists and has this label, and says so by its result. Like show and
// focus it calls GTK directly instead of posting, so it belongs on the main thread.
bool AppHandle::unminimize(std::string_view label) const {
  if (!core_->main || core_->main->label != label) return false;
  gtk_window_deiconify(core_->main->window);
  return true;
}

bool AppHandle::show(std::string_view label) const {
  if (!core_->main || core_->main->label != label) return false;
  gtk_widget_show(GTK_WIDGET(core_->main->window));
  return true;
}

bool AppHandle::focus(std::string_view label) const {
  if (!core_->main || core_->main->label != label) return false;
  gtk_window_present(core_->main->window);
  return true;
}

// ---------------------------------------------------------------- running the application

namespace {

struct RunState {
  std::shared_ptr<AppHandle::Core> core;
};

// GTK sends "activate" for the first start and again when the program is started a second time.
// setup_done tells them apart and is set before the setup runs, so the setup is never run twice.
void on_activate(GApplication*, gpointer data) {
  auto& core = static_cast<RunState*>(data)->core;
  AppHandle handle(core);
  if (core->setup_done) {
    if (core->config.on_second_instance) core->config.on_second_instance(handle, {}, {});
    return;
  }
  core->setup_done = true;
  if (!core->config.setup) return;
  auto done = core->config.setup(handle);
  if (!done) {
    // The code must not be zero, since run returns this result only then. Destroying the window
    // takes away what would keep the application running.
    core->result = {.exit_code = 101, .error = done.error()};
    if (core->main) gtk_widget_destroy(GTK_WIDGET(core->main->window));
  }
}

}  // namespace

RunResult run(AppConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return {.exit_code = 101, .error = "there is no display to open a window on"};
  // Lives on this stack frame, and the signal handler keeps its address; that holds because
  // g_application_run returns only when the application is over.
  RunState state{std::make_shared<AppHandle::Core>(std::move(config))};
  auto& core = state.core;
  core->application = gtk_application_new(core->config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(core->application, "activate", G_CALLBACK(on_activate), &state);
  // The program reads no arguments: a start hands over only the fact that it happened.
  char program[] = "norvane_desktop";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(core->application), 1, argv);
  // Ends the queue first, so no waiting job can reach the window that the next line lets go of.
  core->end();
  core->main.reset();
  g_object_unref(core->application);
  core->application = nullptr;
  // A failed setup wins over GLib's status, which can be 0 even then.
  if (core->result.exit_code != 0) return core->result;
  return {.exit_code = status, .error = {}};
}

}  // namespace norvane::desktop::shell
