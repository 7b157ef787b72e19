// The change feed's event stream: the same bytes read whole and read piece by piece give the same
// events, every event's text is valid UTF-8, and a "changed" event's data goes through the JSON
// reader as the feed reads it. The first byte sets the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json.h"
#include "names.h"
#include "sync/sync.h"

namespace feed = norvane::sync;

namespace {

bool valid(const std::optional<std::string>& text) {
  return !text || norvane::protocol::names::to_valid_utf8(*text) == *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  feed::StreamReader whole_reader;
  const auto whole = whole_reader.add(stream);

  feed::StreamReader reader;
  std::vector<feed::StreamEvent> events;
  bool over = false;
  for (std::size_t at = 0; at < stream.size() && !over; at += piece) {
    auto got = reader.add(stream.substr(at, piece));
    if (!got) {
      over = true;
      break;
    }
    events.insert(events.end(), got->begin(), got->end());
  }
  if (!whole) return 0;
  if (over || events != *whole) std::abort();

  for (const auto& e : events) {
    if (!valid(e.event) || !valid(e.data)) std::abort();
    if (e.event && *e.event == "changed" && e.data) {
      auto v = norvane::json::parse_value(*e.data);
      if (v && v->if_object()) (void)v->find("project");
    }
  }
  return 0;
}
