// The handshakes and envelopes read off the pipe: a front end's hello, an editor plug-in's hello and
// a command's envelope, each from one line read as a JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/messages/messages.h"

namespace messages = norvane::daemon::messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto value = norvane::json::parse_value(line);
  if (!value) return 0;
  if (auto hello = messages::Hello::from_value(*value)) {
    auto back = messages::Hello::from_value(hello->to_value());
    if (!back || !(*back == *hello)) std::abort();
  }
  if (auto hello = messages::PluginHello::from_value(*value)) (void)hello->release_accepted();
  if (auto envelope = messages::Envelope::from_value(*value)) {
    auto back = messages::Envelope::from_value(envelope->to_value());
    if (!back || !(*back == *envelope)) std::abort();
  }
  return 0;
}
