// The HTTP listeners: httplib servers whose connections keep the head of each request as it
// arrived, because httplib hands headers over sorted by name and adds some of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace testserver {

// A plain listener, or a TLS one with this certificate and key (check is_valid()).
std::unique_ptr<httplib::Server> make_listener(const std::string& cert = "", const std::string& key = "");

// Reads the request's body into a buffer kept from an earlier request, runs `handle`, and keeps the
// buffer again: large bodies (packs, chunks) land in memory that is already mapped instead of in a
// fresh allocation each time. A body that cannot be read is answered as httplib answers it.
void with_kept_body(const httplib::Request& req, const httplib::ContentReader& read,
                    const std::function<void()>& handle);

// The headers of the request this thread is answering, in arrival order with their names as sent;
// nullopt outside a listener made above.
std::optional<std::vector<std::pair<std::string, std::string>>> arrived_headers();

// The header lines of a request head ("METHOD target HTTP/1.1" CRLF, then "Name: value" lines up to
// the blank line). Continuation lines join the previous value with one blank.
std::vector<std::pair<std::string, std::string>> parse_head_headers(std::string_view head);

}  // namespace testserver
