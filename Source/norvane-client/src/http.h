// Requests to a server's HTTP API: the per-origin connection bundle, request stamping, sending and
// checking answers, typed JSON calls, and the client's errors with their sentences.
#pragma once

#include "async.h"
#include "json.h"
#include "tls.h"
#include "transport.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace norvane::http {

// ---- Errors ----

struct TrustError {
  struct Untrusted {
    std::string origin;
  };
  struct IdentityChanged {
    std::string origin;
    std::string expected;
    std::string presented;
  };
  struct NotVouched {
    std::string origin;
    std::string message;
  };
  std::variant<Untrusted, IdentityChanged, NotVouched> v;

  std::string text() const;
};

struct ClientError {
  struct Transport {
    std::string address;
    std::string message;
  };
  struct UpgradeRequired {
    std::string message;
  };
  struct Server {
    std::uint16_t status = 0;
    std::string message;
    std::string code;
    std::optional<std::uint64_t> retry_after;
    json::Value body;
  };
  struct BadAnswer {
    std::string message;
  };
  std::variant<Transport, UpgradeRequired, TrustError, Server, BadAnswer> v;

  // The user's sentence.
  std::string text() const;
  // The server's message when the error carries one of the limit codes.
  std::optional<std::string> limit_message() const;
  // The machine keys that travel beside the sentence: "code" and "retryAfter" of a server answer,
  // "expected" and "fingerprint" of a changed identity. An empty object when there are none.
  json::Value keys() const;

  const Server* server() const { return std::get_if<Server>(&v); }
  const TrustError* trust() const { return std::get_if<TrustError>(&v); }
  // A server answer with this status and exactly this code.
  bool is(std::uint16_t status, std::string_view code) const;
};

// The sentence for a server that can't be reached.
std::string describe_connect_error(std::string_view address, std::string_view failure);
// A failure's text followed by its causes, joined by ": ", leaving out causes already contained.
std::string error_chain_text(const transport::Failure& failure);

// ---- Connection bundle ----

using tls::TrustPolicy;

struct ServerClient {
  std::string origin;
  transport::Client api;
  transport::Client transfer;
  transport::Client storage;
  std::shared_ptr<tls::SeenCertificate> tls;
};

std::expected<ServerClient, ClientError> build_server_client(std::string origin, const TrustPolicy& policy);

// ---- Requests ----

// A request ready to be given a time-out or body and sent, on one of the bundle's clients.
struct Request {
  transport::Client client;
  transport::Request inner;
  // Why the request can't be sent (then its URL is left empty).
  std::optional<std::string> refused;
};

// The path must begin with "/": anything else would change which server the request reaches.
Request request(const ServerClient& sc, std::string_view method, std::string_view path,
                std::optional<std::string_view> token = std::nullopt);
Request transfer_request(const ServerClient& sc, std::string_view method, std::string_view path,
                         std::optional<std::string_view> token = std::nullopt);

// A request to a storage URL that the server signed and handed out, with the headers it gave. Refuses
// URLs other than https (http only for a server reached over plain http), header names that are not
// tokens, values holding CR, LF or NUL, and the framing headers. Carries no client header and no token.
std::expected<Request, ClientError> storage_request(const ServerClient& sc, std::string_view method,
                                                    std::string_view url, const transport::Headers& headers);

// How long a request may move no bytes when it has no time-out of its own; reading an error answer's
// body is held to it too.
std::chrono::seconds stall_limit();
void set_stall_limit_for_testing(std::chrono::seconds limit);

// Sends and sorts the answer: 200 to 399 comes back with its body unread, anything else is an error.
async::Task<std::expected<transport::Response, ClientError>> send_checked(const ServerClient& sc, Request req);

ClientError classify_send_error(const ServerClient& sc, const transport::Failure& failure);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~") and those in `also_keep`.
std::string percent_encode(std::string_view text, std::string_view also_keep);
// Percent-encodes for a query value: letters, digits and - . / _ ~ stay, every other byte is %XX.
std::string encode_path(std::string_view text);

inline constexpr std::chrono::seconds kJsonTimeout{30};

// The typed call's request: the body (when given) as JSON with its content type, and the time-out.
Request json_request(const ServerClient& sc, std::string_view method, std::string_view path,
                     std::optional<std::string_view> token, std::optional<std::string> body_json,
                     std::chrono::milliseconds timeout);

// The typed call without decoding: the answer body of a successful call.
async::Task<std::expected<std::string, ClientError>> call_raw(const ServerClient& sc, std::string method,
                                                              std::string path, std::optional<std::string> token,
                                                              std::optional<std::string> body_json,
                                                              std::chrono::milliseconds timeout);

// Reads a successful answer body as the record, or BadAnswer with the reader's description.
template <class Answer>
std::expected<Answer, ClientError> decode_answer(std::string_view body) {
  if constexpr (requires { Answer::from_json(body); }) {
    auto v = Answer::from_json(body);
    if (!v) return std::unexpected(ClientError{ClientError::BadAnswer{v.error().text()}});
    return std::move(*v);
  } else if constexpr (std::is_same_v<Answer, json::Value>) {
    auto v = json::parse_value(body);
    if (!v) return std::unexpected(ClientError{ClientError::BadAnswer{v.error().text()}});
    return std::move(*v);
  } else {
    auto v = json::parse<Answer>(body);
    if (!v) return std::unexpected(ClientError{ClientError::BadAnswer{v.error().text()}});
    return std::move(*v);
  }
}

struct NoBody {};

template <class Answer, class Body = NoBody>
async::Task<std::expected<Answer, ClientError>> call_json_with_timeout(const ServerClient& sc, std::string method,
                                                                       std::string path,
                                                                       std::optional<std::string> token, Body body,
                                                                       std::chrono::milliseconds timeout) {
  std::optional<std::string> text;
  if constexpr (!std::is_same_v<Body, NoBody>) text = json::to_json(body);
  auto raw = co_await call_raw(sc, std::move(method), std::move(path), std::move(token), std::move(text), timeout);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return decode_answer<Answer>(*raw);
}

template <class Answer, class Body = NoBody>
async::Task<std::expected<Answer, ClientError>> call_json(const ServerClient& sc, std::string method, std::string path,
                                                          std::optional<std::string> token = std::nullopt,
                                                          Body body = {}) {
  co_return co_await call_json_with_timeout<Answer, Body>(sc, std::move(method), std::move(path), std::move(token),
                                                          std::move(body), kJsonTimeout);
}

}  // namespace norvane::http
