#include "daemon/api/api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "daemon/client.h"
#include "daemon/text.h"
#include "http.h"
#include "store/client.h"
#include "store/credentials.h"

namespace norvane::daemon::api {
namespace {

constexpr std::array<std::string_view, 5> kMethods{"GET", "PUT", "POST", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 3> kSignInPrefixes{"/api/login", "/api/setup", "/api/logout"};
constexpr std::chrono::seconds kTimeout{30};
// A front end reads a reply line up to client::kLineCap and drops the connection past it, failing every
// request waiting on it. The answer is kept within the cap, with room for the reply around it.
constexpr std::size_t kAnswerRoom = client::kLineCap - 64 * 1024;
// The most a byte of the server's body grows to in the answer: a control character is written as six.
constexpr std::size_t kMostGrowth = 6;
constexpr std::string_view kTooLarge = "the server's answer is too large to pass on";

RequestFailure plain(std::string text) {
  return RequestFailure{std::move(text)};
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The bytes RFC 3986 allows in a path and its query: unreserved, sub-delims, ":", "@", "/", "?", and
// "%" only as the start of a percent-encoded byte. CR, LF, space, "#" and non-ASCII would change what
// the URL says.
bool plain_url_bytes(std::string_view path) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (std::isalnum(c) != 0 && c < 0x80) continue;
    if (kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// An escape of a byte that needs none ("%6C" for "l", "%2E" for "."): the server reads it as the byte
// itself, so the checks here would not see the path the server sees. No caller of ours writes one.
bool escapes_unreserved(std::string_view path) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%' || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) continue;
    int byte = 0;
    std::from_chars(path.data() + i + 1, path.data() + i + 3, byte, 16);
    if ((byte < 0x80 && std::isalnum(byte) != 0) || byte == '-' || byte == '.' || byte == '_' || byte == '~')
      return true;
  }
  return false;
}

// Removing another person's device: DELETE /api/devices/<id>?owner=<handle>, the one write that carries
// a query. The id is one path segment; the query is that single parameter, its value percent-encoded
// without separators, so it can't smuggle a second parameter to the server.
bool device_removal(std::string_view method, std::string_view bare, std::string_view query) {
  static constexpr std::string_view kDevices = "/api/devices/";
  if (method != "DELETE" || !bare.starts_with(kDevices)) return false;
  const std::string_view id = bare.substr(kDevices.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return false;
  static constexpr std::string_view kOwner = "owner=";
  if (!query.starts_with(kOwner) || query.size() == kOwner.size()) return false;
  static constexpr std::string_view kAllowed = "-._~!*'()%";
  for (char c : query.substr(kOwner.size())) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((std::isalnum(u) == 0 || u >= 0x80) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A header value may hold tab and the visible ASCII characters with space.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

RequestFailure session_failure(const session::SessionError& error) {
  if (error.is<session::SessionError::NotSignedIn>()) return not_signed_in();
  return RequestFailure{error.text(), error_body(error)};
}

json::Value answer_of(std::uint16_t status, const std::optional<std::string>& content_type, const std::string& body,
                      bool binary) {
  json::Value::Object o{{"status", json::Value(static_cast<std::uint64_t>(status))}};
  if (binary && status >= 200 && status <= 299) {
    o.emplace("contentType", json::Value(content_type && header_safe(*content_type) ? *content_type : ""));
    o.emplace("base64", json::Value(credentials::base64_encode(body)));
    return json::Value(std::move(o));
  }
  if (body.empty()) {
    o.emplace("body", json::Value());
  } else if (auto parsed = json::parse_value(body)) {
    o.emplace("body", std::move(*parsed));
  } else {
    o.emplace("body", json::Value(json::Value::Object{{"error", json::Value(text::lossy_utf8(body))}}));
  }
  return json::Value(std::move(o));
}

}  // namespace

std::optional<RequestFailure> check_api_path(std::string_view method, std::string_view path) {
  const std::string quoted = "'" + std::string(path) + "'";
  const std::size_t query = path.find('?');
  const std::string_view bare = path.substr(0, query);
  if (!bare.starts_with("/api/")) return plain(quoted + " isn't part of the server's API");
  const std::string lowered = lower_ascii(bare);
  // "%2e" is an escaped "." and is refused with the other escapes of bytes that need none.
  bool odd = lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos ||
             bare.find('\\') != std::string_view::npos || escapes_unreserved(bare) || !plain_url_bytes(path);
  for (std::size_t start = 0; !odd && start <= bare.size();) {
    const std::size_t end = std::min(bare.find('/', start), bare.size());
    const std::string_view piece = bare.substr(start, end - start);
    // An empty segment: a server that folds "//" into one would read "/api//login" as the sign-in.
    odd = piece == "." || piece == ".." || (start > 0 && piece.empty() && end < bare.size());
    start = end + 1;
  }
  if (odd) return plain(quoted + " isn't a plain API path");
  bool sign_in = bare == "/api/session" || bare.starts_with("/api/session/");
  for (std::string_view prefix : kSignInPrefixes) sign_in = sign_in || bare.starts_with(prefix);
  if (sign_in) return plain("signing in has its own requests");
  if (query != std::string_view::npos && method != "GET" && !device_removal(method, bare, path.substr(query + 1)))
    return plain("only a read may carry a query");
  return std::nullopt;
}

json::Value error_body(const session::SessionError& error) {
  const auto* client = std::get_if<session::SessionError::Client>(&error.v);
  std::string_view code;
  if (client != nullptr) {
    const auto& v = client->error.v;
    if (std::holds_alternative<http::ClientError::Transport>(v)) code = "unreachable";
    if (std::holds_alternative<http::ClientError::UpgradeRequired>(v)) code = "client-version";
    if (std::holds_alternative<http::TrustError>(v)) code = "untrusted";
  }
  json::Value::Object keys;
  if (!code.empty()) keys.emplace("code", json::Value(std::string(code)));
  return json::Value(std::move(keys));
}

RequestFailure not_signed_in() {
  return RequestFailure{"not signed in to that server",
                        json::Value(json::Value::Object{{"code", json::Value("not-signed-in")}})};
}

async::Task<std::expected<json::Value, RequestFailure>> call(store::Store& store, std::optional<std::string> origin,
                                                             std::optional<std::string> handle, Call request) {
  if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end())
    co_return std::unexpected(plain("'" + request.method + "' isn't a method the API uses"));
  if (auto refused = check_api_path(request.method, request.path)) co_return std::unexpected(std::move(*refused));
  if (!origin || !handle) co_return std::unexpected(not_signed_in());

  std::optional<std::string> body;
  std::string content_type;
  if (request.body_base64) {
    body = credentials::base64_decode(*request.body_base64);
    if (!body) co_return std::unexpected(plain("bodyBase64 isn't base64"));
    content_type = request.content_type.value_or("application/octet-stream");
    if (!header_safe(content_type))
      co_return std::unexpected(plain("contentType holds a character a header can't carry"));
  } else if (request.body) {
    body = json::to_json(*request.body);
    content_type = "application/json";
  }

  auto sc = store.client_for(*origin);
  if (!sc) co_return std::unexpected(session_failure(session::classify_api_error(std::move(sc.error()))));
  auto getting = session::token(store, *origin, *handle);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(session_failure(token.error()));

  for (int pass = 0;; ++pass) {
    http::Request req = http::request(*sc, request.method, request.path, *token);
    if (req.refused) co_return std::unexpected(plain(*req.refused));
    req.inner.timeout = kTimeout;
    if (body) {
      req.inner.headers.emplace_back("Content-Type", content_type);
      req.inner.body = *body;
    }
    auto sending = req.client.send(std::move(req.inner));
    auto sent = co_await std::move(sending);
    if (!sent) {
      auto error = session::classify_api_error(http::classify_send_error(*sc, sent.error()));
      co_return std::unexpected(session_failure(error));
    }
    if (sent->status() == 401 && pass == 0) {
      auto resuming = session::resume(store, *origin, *handle, *token);
      auto renewed = co_await std::move(resuming);
      if (!renewed) co_return std::unexpected(session_failure(renewed.error()));
      token = std::move(*renewed);
      continue;
    }
    auto reading = sent->read_all(kAnswerRoom);
    auto text = co_await std::move(reading);
    if (!text && text.error().too_long) co_return std::unexpected(plain(std::string(kTooLarge)));
    if (!text) {
      auto error = session::classify_api_error(http::classify_send_error(*sc, text.error().failure));
      co_return std::unexpected(session_failure(error));
    }
    json::Value answer = answer_of(sent->status(), sent->header("Content-Type"), *text, request.binary);
    if (text->size() > kAnswerRoom / kMostGrowth && json::to_json(answer).size() > kAnswerRoom)
      co_return std::unexpected(plain(std::string(kTooLarge)));
    co_return answer;
  }
}

}  // namespace norvane::daemon::api
