// The HTTP listeners: httplib servers whose connections keep the head of each request as it
// arrived, because httplib hands headers over sorted by name and adds some of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testserver {

// A plain listener, or a TLS one with this certificate and key (check is_valid()).
std::unique_ptr<httplib::Server> make_listener(const std::string& cert = "", const std::string& key = "");

// The headers of the request this thread is answering, in arrival order with their names as sent;
// nullopt outside a listener made above.
std::optional<std::vector<std::pair<std::string, std::string>>> arrived_headers();

// The header lines of a request head ("METHOD target HTTP/1.1" CRLF, then "Name: value" lines up to
// the blank line). Continuation lines join the previous value with one blank.
std::vector<std::pair<std::string, std::string>> parse_head_headers(std::string_view head);

}  // namespace testserver
