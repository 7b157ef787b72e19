// The pipe's request readers: a front end's request line and an editor plug-in's. Each line either
// reads or gives the reader's text for the failure reply, with the lenient id taken from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/messages/messages.h"

namespace messages = norvane::daemon::messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = messages::Request::from_line(line);
  const auto id = messages::lenient_id(line);
  if (request) {
    if (request->id != id) std::abort();
    (void)messages::op_name(request->op);
  } else if (request.error().empty()) {
    std::abort();
  }
  auto plugin = messages::PluginRequest::deserialize(line);
  (void)plugin;
  return 0;
}
