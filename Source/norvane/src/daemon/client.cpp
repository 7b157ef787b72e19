#include "daemon/client.h"

#include <thread>

#include "daemon/text.h"
#include "platform/local_socket.h"

namespace norvane::daemon::client {

std::expected<platform::UniqueFd, std::error_code> open_pipe(std::string_view name, const OpenSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.busy_deadline;
  for (;;) {
    auto stream = platform::connect_local(name, settings.peer_uid);
    if (stream || stream.error() != std::errc::resource_unavailable_try_again ||
        std::chrono::steady_clock::now() >= deadline)
      return stream;
    std::this_thread::sleep_for(settings.busy_pause);
  }
}

LineReader::Status LineReader::read_line(std::string& out, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
  for (;;) {
    const std::size_t feed = buffer_.find('\n', start_ + scanned_);
    if (feed != std::string::npos) {
      std::string_view line(buffer_.data() + start_, feed - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = feed + 1;
      scanned_ = 0;
      if (line.size() > cap_ || !text::valid_utf8(line)) return fail();
      out.assign(line);
      return Status::line;
    }
    scanned_ = buffer_.size() - start_;
    if (done_) return Status::end;
    if (scanned_ > cap_) return fail();
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(fd_.get(), left)) return Status::timeout;
    }
    constexpr std::size_t kChunk = 8192;
    const std::size_t held = buffer_.size();
    buffer_.resize(held + kChunk);
    auto got = platform::read_some(fd_.get(), std::span<char>(buffer_.data() + held, kChunk));
    buffer_.resize(held + (got ? *got : 0));
    if (!got) return fail();
    if (*got == 0) {
      done_ = true;
      // A last line without its line feed is not a whole line.
      return Status::end;
    }
  }
}

LineReader::Status LineReader::fail() {
  // Nothing more is read, and the connection is shut in both directions for every holder of it.
  done_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = scanned_ = 0;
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
