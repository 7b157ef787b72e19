// The wake-up signal and the event stream's line and field rules.

#include "names.h"
#include "sync/sync.h"

namespace norvane::sync {

milliseconds next_delay(milliseconds delay, const FeedTimings& timings) {
  return std::min(delay * 2, timings.max_retry_delay);
}

struct WakeSignal::State {
  async::Waiters waiters;
  bool pending = false;  // under the waiters' mutex
};

WakeSignal::WakeSignal() : s_(std::make_shared<State>()) {}

void WakeSignal::wake() const {
  s_->waiters.wake([&](std::size_t waiting) -> std::size_t {
    if (waiting != 0) return 1;
    s_->pending = true;
    return 0;
  });
}

async::Task<void> WakeSignal::wait() const {
  auto s = s_;
  return s->waiters.wait([s] { return std::exchange(s->pending, false); });
}

void PendingEvent::apply_line(std::string_view line) {
  if (line.starts_with(':')) return;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (!data) {
      data = std::string(value);
    } else {
      *data += '\n';
      *data += value;
    }
  } else if (field == "event") {
    event = std::string(value);
  }
}

std::optional<std::vector<StreamEvent>> StreamReader::add(std::string_view piece) {
  // What the buffer holds is an unfinished line: only the new piece can end it.
  const std::size_t unfinished = buffer_.size();
  buffer_ += piece;
  if (buffer_.size() > kMaxLineBuffer) return std::nullopt;
  std::vector<StreamEvent> events;
  std::size_t start = 0;
  for (std::size_t lf = buffer_.find('\n', unfinished); lf != std::string::npos; lf = buffer_.find('\n', start)) {
    std::string line = protocol::names::to_valid_utf8(std::string_view(buffer_).substr(start, lf + 1 - start));
    start = lf + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) {
      pending_.apply_line(line);
      // Data lines that never reach the blank line ending their event would otherwise pile up
      // without end: the event being read is held to the same bound as an unfinished line.
      if (pending_.data && pending_.data->size() > kMaxLineBuffer) return std::nullopt;
    } else {
      events.push_back(
          StreamEvent{std::exchange(pending_.event, std::nullopt), std::exchange(pending_.data, std::nullopt)});
    }
  }
  buffer_.erase(0, start);
  return events;
}

}  // namespace norvane::sync
