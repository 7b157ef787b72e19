/*
 * Opens the local connection to the service and carries JSON messages over it, one per line.
 * open_pipe yields the descriptor, split gives each half its own copy, and read_message and
 * write_message work on those halves. LineReader keeps unread bytes between start_ and size_ of
 * one buffer across calls, so bytes that arrive behind a line serve the next read. After split the
 * reader has the small handshake cap until set_cap changes it.
 */
#include "daemon/client.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "daemon/text.h"
#include "platform/local_socket.h"

namespace norvane::daemon::client {

std::expected<platform::UniqueFd, std::error_code> open_pipe(std::string_view name, const OpenSettings& settings) {
  // The deadline is checked after a try, so at least one connection is attempted even with a
  // busy_deadline of zero.
  const auto deadline = settings.now() + settings.busy_deadline;
  for (;;) {
    auto stream = platform::connect_local(name, settings.peer_uid);
    if (stream || stream.error() != std::errc::resource_unavailable_try_again || settings.now() >= deadline)
      return stream;
    settings.pause(settings.busy_pause);
  }
}

LineReader::Status LineReader::read_line(std::string& out, std::optional<std::chrono::milliseconds> timeout) {
  std::string_view line;
  const Status status = read_line_view(line, timeout);
  if (status == Status::line) out.assign(line);
  return status;
}

LineReader::Status LineReader::read_line_view(std::string_view& out, std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once per call, so the time-out covers the whole line however many reads it takes.
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
  for (;;) {
    const char* begin = buffer_.get() + start_;
    const std::size_t held = size_ - start_;
    // Only bytes not yet searched are scanned, so a long line arriving in pieces isn't searched
    // again from its start.
    const void* feed = held > scanned_ ? std::memchr(begin + scanned_, '\n', held - scanned_) : nullptr;
    if (feed != nullptr) {
      std::string_view line(begin, static_cast<std::size_t>(static_cast<const char*>(feed) - begin));
      // Moves past the line feed before the carriage return is trimmed: "ab\r\n" advances start_
      // by 4 and delivers "ab".
      start_ += line.size() + 1;
      scanned_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > cap_ || !text::valid_utf8(line)) return fail();
      out = line;
      return Status::line;
    }
    scanned_ = held;
    if (done_) return Status::end;
    if (scanned_ > cap_) return fail();
    make_room();
    if (timeout) {
      // Rounded up, so that a remainder under a millisecond still waits instead of counting as
      // zero. On a time-out the held bytes stay, and the next call goes on from them.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(fd_.get(), left)) return Status::timeout;
    }
    auto got = platform::read_some(fd_.get(), std::span<char>(buffer_.get() + size_, capacity_ - size_));
    if (!got) return fail();
    if (*got == 0) {
      done_ = true;
      // A last line without its line feed is not a whole line.
      return Status::end;
    }
    size_ += *got;
  }
}

// Moving the bytes invalidates a view handed out earlier. scanned_ counts from start_, so it needs
// no change.
void LineReader::make_room() {
  constexpr std::size_t kPiece = 64 * 1024;
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }
  if (capacity_ - size_ >= kPiece) return;
  // Doubling, but no further than a line at the cap (with its CR LF) and one more piece need.
  const std::size_t grown = std::max(size_ + kPiece, std::min(capacity_ * 2, cap_ + 2 + kPiece));
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (size_ > 0) std::memcpy(bigger.get(), buffer_.get(), size_);
  buffer_ = std::move(bigger);
  capacity_ = grown;
}

LineReader::Status LineReader::fail() {
  // Nothing more is read, and the connection is shut in both directions for every holder of it.
  done_ = true;
  // Dropping the bytes along with done_ makes any later read return Status::end at once.
  buffer_.reset();
  capacity_ = size_ = start_ = scanned_ = 0;
  platform::shut_down(fd_.get());
  return Status::failed;
}

std::error_code Writer::write_all(std::string_view bytes) {
  return platform::send_all(fd_.get(), bytes);
}

std::expected<std::pair<LineReader, Writer>, std::error_code> split(platform::UniqueFd stream) {
  auto copy = platform::duplicate(stream.get());
  if (!copy) return std::unexpected(copy.error());
  return std::pair{LineReader(std::move(stream), kHandshakeLineCap), Writer(std::move(*copy))};
}

std::error_code write_message(Writer& writer, const json::Value& message) {
  json::Writer w;
  w.out.reserve(128);
  json::write_value(w, message);
  // JSON text escapes line feeds inside strings, so this one alone marks the end of the message.
  w.put('\n');
  return writer.write_all(w.out);
}

std::optional<json::Value> read_message(LineReader& reader, std::chrono::milliseconds timeout) {
  std::string line;
  if (reader.read_line(line, timeout) != LineReader::Status::line) return std::nullopt;
  auto value = json::parse_value(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace norvane::daemon::client
