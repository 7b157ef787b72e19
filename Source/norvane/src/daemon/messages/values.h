// A record written by the engine, read back as a value: its keys then come in byte order.
#pragma once

#include <cstdlib>

#include "json.h"

namespace norvane::daemon::messages {

template <class T>
json::Value as_value(const T& record) {
  auto value = json::parse_value(json::to_json(record));
  if (!value) std::abort();  // the engine's own output always reads back
  return std::move(*value);
}

}  // namespace norvane::daemon::messages
