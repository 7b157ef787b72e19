// HTTP transport: libcurl's multi interface driven by the asynchronous runtime, one connection pool per
// client, no thread per request. Answers are streamed: the head arrives first, the body in chunks.
#pragma once

#include "async.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::tls {
struct Config;
}

namespace norvane::transport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A failed send or body read: its own text and the texts of its causes, outermost first.
struct Failure {
  std::vector<std::string> chain;
  // The fingerprint of the certificate presented in this request's own TLS handshake, when it made one.
  std::optional<std::string> presented;
  bool timed_out = false;
  // The request couldn't be made as asked (an unusable URL or header) or led to a redirect that can't be
  // followed (a scheme not allowed, no end to the redirects): sending it again fails the same way.
  bool permanent = false;

  static Failure of(std::string text) { return Failure{{std::move(text)}, std::nullopt, false}; }
  static Failure permanent_of(std::string text) {
    Failure f = of(std::move(text));
    f.permanent = true;
    return f;
  }
};

// The failure's text followed by its causes, joined by ": ", leaving out a cause whose text an earlier
// part already contains.
std::string chain_text(const std::vector<std::string>& chain);

// How one client connects. Every request of a client shares its connection pool.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds keepalive_idle{30};
  bool follow_redirects = false;
  // Schemes a followed redirect may lead to (a subset of "http", "https"). A request made over https
  // never follows one to plain http.
  std::vector<std::string> redirect_schemes{"http", "https"};
  // Idle connections kept in all; 0 leaves the library's default.
  unsigned max_idle_connections = 0;
  // Engines sharing the requests, each with its own connections and its own strand: with more than
  // one, the large bodies of requests at once go out side by side instead of one engine's turn each.
  unsigned engines = 1;
  // TLS settings; absent means the library's default checks against the system's roots.
  std::shared_ptr<const tls::Config> tls;
  // A request that goes out at most once (see Request) takes a kept connection only when it was idle
  // for no longer than this. A server ends idle connections on its own time; over TLS the library
  // takes a connection whose end is already on its way (the server's closing alert waiting unread)
  // for a live one, and a request sent on it is lost. Whole seconds, below the idle time-outs servers
  // commonly keep (5 s and more).
  std::chrono::seconds once_reuse_idle{2};
};

// Pulls request body bytes: fills the span and answers how many bytes it wrote, 0 at the end.
using BodySource = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

// Sent as given: the path is not normalised. A header name or value holding CR, LF or NUL fails the
// send. A request other than a read (GET, HEAD, OPTIONS, TRACE) goes out at most once: when its
// connection closes before any answer byte, the send fails instead of being repeated.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is these bytes instead, kept by the caller and shared by copies of the request
  // (a retry's spare copies no bytes).
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is pulled from here instead (with `body_size` bytes, or unknown when absent).
  BodySource body_source;
  std::optional<std::uint64_t> body_size;
  // Whole exchange, from connecting until the body has been read. Absent: none.
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that moves no bytes for this long fails. Absent: no limit.
  std::optional<std::chrono::seconds> stall_limit;
  // Body bytes arriving while no span waits for them pause the transfer instead of being buffered, so
  // the answer holds at most one piece of its own; read it with read_into or read_full.
  bool hold_for_reader = false;
};

class Transfer;

// The answer to a request, once its head has arrived. Dropping it abandons the rest of the body.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  const Headers& headers() const;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body; an empty optional at its end.
  async::Task<std::expected<std::optional<std::string>, Failure>> next_chunk();
  // Reads body bytes into `out`: how many (at least one while `out` holds any), 0 at the body's end.
  // Bytes arriving while it waits go straight into `out`.
  async::Task<std::expected<std::size_t, Failure>> read_into(std::span<std::uint8_t> out);
  // Reads body bytes into `out` until it is full or the body ends: how many. Every byte arriving
  // meanwhile goes straight into `out`, and the reader is woken once, not at every piece.
  async::Task<std::expected<std::size_t, Failure>> read_full(std::span<std::uint8_t> out);
  // The rest of the body. With a limit, a longer body fails with `too_long` set.
  struct ReadError {
    Failure failure;
    bool too_long = false;
  };
  async::Task<std::expected<std::string, ReadError>> read_all(std::optional<std::size_t> limit = std::nullopt);
  // From now on the rest of the transfer fails when no byte moves for `limit`; a shorter limit of the
  // request's own stays.
  void limit_stall(std::chrono::seconds limit);

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> t);
  std::shared_ptr<Transfer> t_;
};

struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t connections_opened = 0;
  std::uint64_t most_buffered = 0;  // the most body bytes one answer held in pieces at once
};

class Engine;

// One HTTP client with its own connection pool. Copies share the pool.
class Client {
 public:
  static std::expected<Client, Failure> build(ClientOptions options);

  // Sends the request and waits for the answer's head. Honours the awaiting task's cancellation.
  async::Task<std::expected<Response, Failure>> send(Request request) const;

  Stats stats() const;

 private:
  explicit Client(std::vector<std::shared_ptr<Engine>> e) : engines_(std::move(e)) {}
  std::vector<std::shared_ptr<Engine>> engines_;
};

}  // namespace norvane::transport
