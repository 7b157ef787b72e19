/*
 * Plays the service's side of the bridge's local socket for a test and captures what the bridge
 * does in response. FakeService sets up a token, a listener and an address; accept() then takes
 * one connection, reads its hello and hands back a Peer, through which the test exchanges lines.
 * Recorder and Sleeper supply callbacks that append under a mutex and signal a condition variable,
 * so a test can block until the nth emit or wait has happened. Those callbacks capture a plain
 * this, so both objects must outlive whatever calls them.
 */
#include "bridge/bridge_testutil.h"

#include <stdexcept>

#include "daemon/frontend/frontend.h"
#include "daemon/messages/messages.h"
#include "daemon/paths.h"

namespace norvane::desktop::bridge::testing {

using namespace std::chrono_literals;

json::Value Peer::next() {
  auto v = daemon::client::read_message(in_, 20s);
  return v ? *v : json::Value();
}

void Peer::send(std::string_view line) {
  (void)out_.write_all(std::string(line) + "\n");
}

void Peer::welcome(std::string_view version) {
  daemon::messages::Welcome w;
  w.daemonVersion = std::string(version);
  send(w.serialize());
}

void Peer::close() {
  in_ = daemon::client::LineReader();
  out_ = daemon::client::Writer();
}

FakeService::FakeService(const std::filesystem::path& settings_folder) {
  auto names = daemon::paths::service_paths(settings_folder);
  if (!names) throw std::runtime_error("service names: " + names.error().message());
  if (!daemon::frontend::write_fresh_token(names->frontend_token_file)) throw std::runtime_error("token");
  auto listener = platform::LocalListener::listen(names->pipe_name);
  if (!listener) throw std::runtime_error("listen: " + listener.error().message());
  listener_.emplace(std::move(*listener));
  // The address goes out last: whoever reads it then finds the token written and the listener
  // already open.
  if (!daemon::paths::write_address(*names, names->pipe_name)) throw std::runtime_error("address");
}

Peer FakeService::accept(json::Value* hello) {
  if (!platform::wait_readable(listener_->fd(), 20s)) throw std::runtime_error("nobody connected");
  auto stream = listener_->accept();
  if (!stream) throw std::runtime_error("accept: " + stream.error().message());
  auto halves = daemon::client::split(std::move(*stream));
  if (!halves) throw std::runtime_error("split");
  Peer peer(std::move(halves->first), std::move(halves->second));
  json::Value first = peer.next();
  if (hello) *hello = first;
  return peer;
}

std::function<void(const json::Value&)> Recorder::emitter() {
  return [this](const json::Value& payload) {
    std::shared_ptr<BridgeState> state;
    {
      std::lock_guard lock(mutex_);
      state = watched_.lock();
    }
    // Read with the recorder's mutex released, since status() takes the slot's and the state's own
    // locks. It always puts a bool under "connected", so the pointer can be dereferenced.
    const bool connected = state && *state->status().find("connected")->if_bool();
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({json::to_json(payload), connected});
    }
    grew_.notify_all();
  };
}

void Recorder::watch(const std::shared_ptr<BridgeState>& state) {
  std::lock_guard lock(mutex_);
  watched_ = state;
}

std::vector<Recorder::Entry> Recorder::wait_for(std::size_t n) {
  std::unique_lock lock(mutex_);
  grew_.wait(lock, [&] { return entries_.size() >= n; });
  return entries_;
}

std::vector<Recorder::Entry> Recorder::entries() {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::function<void(std::chrono::milliseconds)> Sleeper::function() {
  return [this](std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    waits_.push_back(static_cast<long>(d.count()));
    changed_.notify_all();
    // With free_ at 2, the first two calls return at once and the third is recorded, then blocks.
    // Recording comes before blocking so that wait_for(3) can see it. released_ stays true, so
    // later calls don't block either.
    if (waits_.size() > free_) changed_.wait(lock, [&] { return released_; });
  };
}

std::vector<long> Sleeper::wait_for(std::size_t n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waits_.size() >= n; });
  return std::vector<long>(waits_.begin(), waits_.begin() + static_cast<long>(n));
}

void Sleeper::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace norvane::desktop::bridge::testing
