// What a route answers, the error answers every route shares, and strict readers for request bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class DataSink;
}

namespace testserver {

using json = nlohmann::json;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed with chunked encoding instead of `body`; the provider runs
  // after the state lock has been released and returns false to end the connection.
  std::function<bool(std::size_t offset, httplib::DataSink& sink)> stream;
  // With `stream`: the body's length, sent as Content-Length instead of chunked encoding.
  std::optional<std::uint64_t> stream_length;
};

// A failure inside a route: the error answer to send.
using Expected = std::expected<void, Reply>;
template <class T>
using ExpectedOr = std::expected<T, Reply>;

Reply json_reply(const json& body, int status = 200);
// {"error": message, "code": code, ...extra}
Reply error_reply(int status, std::string_view code, std::string_view message, const json& extra = json::object());
std::unexpected<Reply> fail(int status, std::string_view code, std::string_view message,
                            const json& extra = json::object());

// Writes JSON for an answer; invalid UTF-8 in our own data is replaced rather than thrown.
std::string dump(const json& value);

// Strict readers of request bodies. Every failure is a 400 "bad-request" naming the key.
ExpectedOr<const json*> field(const json& object, std::string_view key);  // nullptr when absent
ExpectedOr<std::string> need_string(const json& object, std::string_view key);
ExpectedOr<bool> need_bool(const json& object, std::string_view key);
ExpectedOr<std::uint64_t> need_u64(const json& object, std::string_view key);
ExpectedOr<std::optional<std::string>> opt_string(const json& object, std::string_view key);  // absent or null
ExpectedOr<std::optional<bool>> opt_bool(const json& object, std::string_view key);
bool is_whole_number(const json& value);

}  // namespace testserver
