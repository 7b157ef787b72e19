// A scripted stand-in for the background service on a real local socket, played by the test thread one
// connection at a time, and a recorder of what the bridge emits to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "daemon/client.h"
#include "platform/local_socket.h"

namespace norvane::desktop::bridge::testing {

// One front end's connection as the service sees it.
class Peer {
 public:
  Peer(daemon::client::LineReader in, daemon::client::Writer out) : in_(std::move(in)), out_(std::move(out)) {}
  // The next line the front end sent, parsed; null when it ended (the wait is only a guard).
  json::Value next();
  void send(std::string_view line);
  // Reads lines up to `cap` bytes long from now on (the handshake's cap until then).
  void accept_lines_up_to(std::size_t cap) { in_.set_cap(cap); }
  // Answers the hello with a welcome of that version.
  void welcome(std::string_view version);
  void close();

 private:
  daemon::client::LineReader in_;
  daemon::client::Writer out_;
};

class FakeService {
 public:
  // Listens under the settings folder's names, publishing its pipe name and a front-end token.
  explicit FakeService(const std::filesystem::path& settings_folder);
  // Waits for the next front end, reads its hello and leaves the answer to the test.
  Peer accept(json::Value* hello = nullptr);

 private:
  std::optional<platform::LocalListener> listener_;
};

// What the bridge emitted, in order, each with whether the slot held a connection at that moment.
class Recorder {
 public:
  struct Entry {
    std::string payload;  // compact JSON
    bool connected_then;
  };
  // The emitter for the bridge's options; the state given to watch() is read at each emit for
  // "connected" (none yet: not connected).
  std::function<void(const json::Value&)> emitter();
  // Set once the bridge has started, while its loop may already emit.
  void watch(const std::shared_ptr<BridgeState>& state);
  // Waits until at least n entries are there and gives them.
  std::vector<Entry> wait_for(std::size_t n);
  std::vector<Entry> entries();

 private:
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<Entry> entries_;
  std::weak_ptr<BridgeState> watched_;
};

// Records the waits between attempts; after `free` of them, each further wait blocks until release().
class Sleeper {
 public:
  explicit Sleeper(std::size_t free) : free_(free) {}
  std::function<void(std::chrono::milliseconds)> function();
  std::vector<long> wait_for(std::size_t n);  // the first n waits, in ms
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<long> waits_;
  std::size_t free_;
  bool released_ = false;
};

}  // namespace norvane::desktop::bridge::testing
