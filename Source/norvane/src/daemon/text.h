// UTF-8 checks and trimming shared by the service's names and its line transport.
#pragma once

#include <string>
#include <string_view>

namespace norvane::daemon::text {

bool valid_utf8(std::string_view bytes);
// The bytes with every part that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Without the white space around it.
std::string_view trim(std::string_view s);

}  // namespace norvane::daemon::text
