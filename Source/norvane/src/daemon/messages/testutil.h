// Helpers of the message tests.
#pragma once

#include <string_view>

#include "json.h"

namespace norvane::daemon::messages::testing {

// The value of a JSON text that the test knows to be valid.
json::Value parsed(std::string_view text);

}  // namespace norvane::daemon::messages::testing
