#include "daemon/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "daemon/text.h"
#include "local_socket.h"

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
      if (line.size() > cap_ || !text::valid_utf8(line)) {
        done_ = true;
        return Status::failed;
      }
      out.assign(line);
      return Status::line;
    }
    scanned_ = buffer_.size() - start_;
    if (done_) return Status::end;
    if (scanned_ > cap_) {
      // A line longer than allowed: nothing more is read from this connection.
      done_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = scanned_ = 0;
      return Status::failed;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_readable(fd_.get(), left)) return Status::timeout;
    }
    constexpr std::size_t kChunk = 8192;
    const std::size_t held = buffer_.size();
    buffer_.resize(held + kChunk);
    ssize_t got;
    while ((got = ::read(fd_.get(), buffer_.data() + held, kChunk)) < 0 && errno == EINTR) {}
    buffer_.resize(held + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got < 0) {
      done_ = true;
      return Status::failed;
    }
    if (got == 0) {
      done_ = true;
      // A last line without its line feed is not a whole line.
      return Status::end;
    }
  }
}

std::error_code Writer::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (sent == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<std::pair<LineReader, Writer>, std::error_code> split(platform::UniqueFd stream) {
  const int copy = ::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::pair{LineReader(std::move(stream), kHandshakeLineCap), Writer(platform::UniqueFd(copy))};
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
