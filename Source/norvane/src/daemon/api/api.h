// The server API pass-through: a front end's `api` request sent with the service's session for that
// server, renewed once on 401, and the server's status and body handed back as JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async.h"
#include "daemon/server/reply.h"
#include "json.h"
#include "session.h"

namespace norvane::store {
class Store;
}

namespace norvane::daemon::api {

using server::RequestFailure;

// The fields of an `api` request beside its server.
struct Call {
  std::string method;
  std::string path;
  std::optional<json::Value> body = std::nullopt;
  std::optional<std::string> body_base64 = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
  bool binary = false;
};

// Refuses paths outside the API, encoded separators and dots, bytes a URL's path or query can't hold,
// the sign-in endpoints, and queries on anything but a read.
std::optional<RequestFailure> check_api_path(std::string_view method, std::string_view path);
// The machine keys of a failure from the session or connection layer.
json::Value error_body(const session::SessionError& error);
RequestFailure not_signed_in();

// Sends the call to the origin as the user: {status, body} or, for a binary success, {status,
// contentType, base64}. Every HTTP status is an answer; failures are the request's own.
async::Task<std::expected<json::Value, RequestFailure>> call(store::Store& store, std::optional<std::string> origin,
                                                             std::optional<std::string> handle, Call request);

}  // namespace norvane::daemon::api
