// The front end's end of the pipe: opening it, reading whole lines with a length cap and a time-out,
// and writing one JSON message per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "json.h"
#include "platform/files.h"

namespace norvane::daemon::client {

// The longest first line of a connection, and of any later line. A later line has room for the
// longest answer the service gives: a file shown as text (up to 16 MiB) whose every character is one
// that JSON writes as six (a control character as \u00XX).
inline constexpr std::size_t kHandshakeLineCap = 64 * 1024;
inline constexpr std::size_t kLineCap = 128 * 1024 * 1024;

struct OpenSettings {
  std::chrono::milliseconds busy_deadline{5000};  // how long a busy pipe is waited out
  std::chrono::milliseconds busy_pause{20};
  uid_t peer_uid = ::geteuid();  // the only user whose service is spoken to
  // The time and the pause between tries; tests replace them with a clock of their own.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) { sleep_for(d); };
  static void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
};

// Opens the pipe; a pipe that does not exist fails at once, a busy one is tried again until the deadline.
std::expected<platform::UniqueFd, std::error_code> open_pipe(std::string_view name, const OpenSettings& settings = {});

// The read half of a connection, delivering lines without their line feed and a carriage return before
// it. It reads as much as has arrived (at least 64 KiB at a time) into one buffer that it keeps, so a
// long line is read in few calls and the next one finds its room already there.
class LineReader {
 public:
  enum class Status { line, timeout, end, failed };

  LineReader() = default;
  LineReader(platform::UniqueFd fd, std::size_t cap) : fd_(std::move(fd)), cap_(cap) {}

  // The next line, waiting at most `timeout` (forever without one). A line that is not UTF-8, or that
  // grows past the cap without ending, fails and shuts the connection; after a failure or the end the
  // reader stays there.
  Status read_line(std::string& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // As read_line, the line left in the reader's buffer: valid until the next read.
  Status read_line_view(std::string_view& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void set_cap(std::size_t cap) { cap_ = cap; }
  // The bytes held for lines not yet delivered.
  std::size_t buffered() const { return size_ - start_; }

 private:
  Status fail();
  // Moves the held bytes to the front and makes room for one more read.
  void make_room();
  platform::UniqueFd fd_;
  std::size_t cap_ = kLineCap;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool done_ = false;
};

// The write half of the same connection.
class Writer {
 public:
  Writer() = default;
  explicit Writer(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes all the bytes, repeating partial writes; a closed peer is an error, never a signal.
  std::error_code write_all(std::string_view bytes);

 private:
  platform::UniqueFd fd_;
};

// Splits an open connection into its read half (with the handshake's line cap) and its write half.
std::expected<std::pair<LineReader, Writer>, std::error_code> split(platform::UniqueFd stream);

// The value's compact text and a line feed, written whole.
std::error_code write_message(Writer& writer, const json::Value& message);

// The next line as a JSON value, or nothing (time-out, end, failed read, not JSON).
std::optional<json::Value> read_message(LineReader& reader, std::chrono::milliseconds timeout);

}  // namespace norvane::daemon::client
