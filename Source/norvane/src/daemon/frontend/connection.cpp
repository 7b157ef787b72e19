#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/frontend/frontend.h"

namespace norvane::daemon::frontend {

struct EventQueue::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<json::Value> values;
  bool ended = false;

  void push(json::Value v) {
    {
      std::lock_guard lock(mutex);
      values.push_back(std::move(v));
    }
    ready.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ready.notify_all();
  }
};

std::optional<json::Value> EventQueue::pop() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->values.empty() || state_->ended; });
  if (state_->values.empty()) return std::nullopt;
  json::Value v = std::move(state_->values.front());
  state_->values.pop_front();
  return v;
}

std::optional<json::Value> EventQueue::pop_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->values.empty() || state_->ended; }))
    return std::nullopt;
  if (state_->values.empty()) return std::nullopt;
  json::Value v = std::move(state_->values.front());
  state_->values.pop_front();
  return v;
}

// Called once with the reply line, with the reason it could not be read, or with nothing when the
// connection ended first.
using Waiter = std::move_only_function<void(std::optional<std::expected<json::Value, std::string>>)>;

struct Connection::Shared {
  std::mutex mutex;  // guards pending, closed and events_taken
  std::map<std::int64_t, Waiter> pending;
  bool closed = false;
  bool events_taken = false;
  std::condition_variable closed_signal;
  std::shared_ptr<EventQueue::State> events = std::make_shared<EventQueue::State>();
  std::mutex writer_mutex;  // one request line at a time
  client::Writer writer;
  std::atomic<std::int64_t> next_id{1};
};

namespace {

// A reply has an integer `id` within the signed 64-bit range and no `event` key.
std::optional<std::int64_t> reply_id(const json::Value& v) {
  if (!v.is_object() || v.find("event")) return std::nullopt;
  const json::Value* id = v.find("id");
  return id ? id->as_i64() : std::nullopt;
}

// The id of a reply line that does not read as a value (one nested deeper than the reader goes, such as
// a server's answer passed on whole): its top-level members are looked at, their values skipped.
std::optional<std::int64_t> loose_reply_id(std::string_view line) {
  json::Reader r(line);
  std::optional<std::int64_t> id;
  bool first = true;
  bool has = false;
  if (!r.begin_object("a reply")) return std::nullopt;
  for (;;) {
    std::string_view key;
    if (!r.next_key(first, key, has)) return std::nullopt;
    if (!has) break;
    const bool is_id = key == "id";
    if (key == "event" || !r.colon()) return std::nullopt;
    if (is_id) {
      std::int64_t n = 0;
      if (!r.read_i64(n)) return std::nullopt;
      id = n;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  return id;
}

Waiter take_waiter(Connection::Shared& shared, std::int64_t id) {
  std::lock_guard lock(shared.mutex);
  auto found = shared.pending.find(id);
  if (found == shared.pending.end()) return {};
  Waiter waiter = std::move(found->second);
  shared.pending.erase(found);
  return waiter;
}

void run_reader(client::LineReader reader, std::shared_ptr<Connection::Shared> shared) {
  reader.set_cap(client::kLineCap);
  std::string_view line;
  while (reader.read_line_view(line) == client::LineReader::Status::line) {
    auto value = json::parse_value(line);
    if (!value) {
      // The request it answers fails with the reader's reason instead of waiting for ever.
      if (auto id = loose_reply_id(line)) {
        // Outside the lock: a waiter may send the next request at once.
        if (Waiter waiter = take_waiter(*shared, *id))
          waiter(std::unexpected(std::string(kUnreadableReplyText) + ": " + value.error().text()));
      }
      continue;
    }
    if (auto id = reply_id(*value)) {
      if (Waiter waiter = take_waiter(*shared, *id)) waiter(std::move(*value));
      continue;
    }
    shared->events->push(std::move(*value));
  }
  std::map<std::int64_t, Waiter> dropped;
  {
    // Closed is set under the same mutex that guards pending: a request either registered its waiter
    // before (and is dropped here) or finds the connection closed when it registers.
    std::lock_guard lock(shared->mutex);
    dropped.swap(shared->pending);
    shared->closed = true;
  }
  for (auto& [id, waiter] : dropped) waiter(std::nullopt);
  shared->closed_signal.notify_all();
  shared->events->end();
}

}  // namespace

Connection Connection::make(client::LineReader reader, client::Writer writer, json::Value welcome, bool spawned,
                            paths::ServicePaths paths) {
  auto shared = std::make_shared<Shared>();
  shared->writer = std::move(writer);
  std::thread(run_reader, std::move(reader), shared).detach();
  Connection connection(std::move(shared), spawned, std::move(paths));
  connection.welcome_.data() = std::move(welcome.data());
  return connection;
}

void Connection::request_async(json::Value request, ReplyHandler done) const {
  json::Value::Object* fields = request.if_object();
  if (!fields) return done(std::unexpected(std::string("a request is a JSON object")));
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return done(std::unexpected(std::string(kClosedText)));
  }
  const std::int64_t id = shared_->next_id.fetch_add(1);
  fields->insert_or_assign("id", id);
  // The handler is shared between the waiter and a failed write; whichever takes it first answers.
  auto handler = std::make_shared<ReplyHandler>(std::move(done));
  Waiter older;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return (*handler)(std::unexpected(std::string(kClosedText)));
    auto [slot, fresh] = shared_->pending.try_emplace(id);
    if (!fresh) older = std::move(slot->second);
    slot->second = [handler](std::optional<std::expected<json::Value, std::string>> reply) {
      if (reply) return (*handler)(std::move(*reply));
      (*handler)(std::unexpected(std::string(kClosedText)));
    };
  }
  if (older) older(std::nullopt);
  std::error_code written;
  {
    std::lock_guard lock(shared_->writer_mutex);
    written = client::write_message(shared_->writer, request);
  }
  if (written) {
    bool removed = false;
    {
      std::lock_guard lock(shared_->mutex);
      removed = shared_->pending.erase(id) > 0;
    }
    // When the reader dropped the waiter first, it has answered already.
    if (removed) (*handler)(std::unexpected(written.message()));
  }
}

std::expected<json::Value, std::string> Connection::request(json::Value request) const {
  std::promise<std::expected<json::Value, std::string>> answer;
  auto reply = answer.get_future();
  request_async(std::move(request),
                [&answer](std::expected<json::Value, std::string> r) { answer.set_value(std::move(r)); });
  return reply.get();
}

void Connection::closed() const {
  std::unique_lock lock(shared_->mutex);
  shared_->closed_signal.wait(lock, [&] { return shared_->closed; });
}

bool Connection::closed_within(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->closed_signal.wait_for(lock, timeout, [&] { return shared_->closed; });
}

std::optional<EventQueue> Connection::take_events() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->events_taken) return std::nullopt;
  shared_->events_taken = true;
  return EventQueue(shared_->events);
}

}  // namespace norvane::daemon::frontend
