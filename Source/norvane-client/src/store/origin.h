// Server origin text: the one normalised form of a server address used as a key everywhere.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace norvane::store {

// "https://host:443" from what the user typed ("host", "host:port", "http://Host./x", ...), or the
// user's sentence saying why the text is not a server address.
std::expected<std::string, std::string> server_origin(std::string_view address);

}  // namespace norvane::store
