/*
 * Builds requests for one server, sends them and turns whatever goes wrong into a ClientError with
 * a sentence for the user. build_server_client makes three HTTP clients for an origin, with
 * different redirect and connection settings; the request builders pick one and stamp the headers.
 * send_checked then sends the request and sorts the answer, passing failures to send through
 * classify_send_error. That one consults the certificate record shared by the bundle, so a changed
 * or unvouched certificate is told apart from a lost connection. call_raw runs the whole path for
 * JSON calls, from json_request to the answer's body.
 */
#include "http.h"
#include "overload.h"

#include "version.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace norvane::http {

namespace {

// Changes A to Z and no other byte, whatever the locale, so UTF-8 text passes through intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return lower_ascii(a) == lower_ascii(b);
}

}  // namespace

// ---- Errors ----

std::string TrustError::text() const {
  // There is no catch-all branch, so a new alternative in the variant doesn't compile until it
  // gets a sentence here.
  return std::visit(
      Overload{
          [](const Untrusted& u) {
            return fmt::format(
                "This computer doesn't trust {} yet; run 'norvane trust' with the fingerprint the server printed "
                "when it started.",
                u.origin);
          },
          [](const IdentityChanged& c) {
            std::string_view host = c.origin;
            while (host.starts_with("https://")) host.remove_prefix(8);
            return fmt::format(
                "{} presented a different certificate from the one this computer trusts. Trusted: {}. Presented: "
                "{}. Don't connect unless the server's certificate was replaced on purpose; if it was, run "
                "'norvane trust {} --fingerprint {}'.",
                c.origin, c.expected, c.presented, host, c.presented);
          },
          [](const NotVouched& n) {
            return fmt::format("No certificate authority vouches for {}'s certificate ({}).", n.origin, n.message);
          },
      },
      v);
}

std::string ClientError::text() const {
  return std::visit(Overload{
                        [](const Transport& t) { return describe_connect_error(t.address, t.message); },
                        [](const UpgradeRequired& u) { return u.message; },
                        [](const TrustError& t) { return t.text(); },
                        [](const Server& s) { return s.message; },
                        [](const BadAnswer& b) {
                          return fmt::format(
                              "The server's answer couldn't be read ({}). Check that the address is a Norvane "
                              "server's.",
                              b.message);
                        },
                    },
                    v);
}

// Codes are compared exactly, case included: "disk-full" gives the server's message, "Disk-full"
// gives nullopt.
std::optional<std::string> ClientError::limit_message() const {
  const Server* s = server();
  if (!s) return std::nullopt;
  for (std::string_view c : {"disk-full", "admin-limit", "not-enabled", "project-limit", "storage-limit"})
    if (s->code == c) return s->message;
  return std::nullopt;
}

// An empty code and a missing wait are left out, not written as empty values. Of the trust errors,
// just a changed identity adds keys; its "fingerprint" is the presented one, which the user would
// have to accept.
json::Value ClientError::keys() const {
  json::Value::Object o;
  if (const Server* s = server()) {
    if (!s->code.empty()) o.emplace("code", json::Value(s->code));
    if (s->retry_after) o.emplace("retryAfter", json::Value(*s->retry_after));
  } else if (const TrustError* t = trust()) {
    if (auto* c = std::get_if<TrustError::IdentityChanged>(&t->v)) {
      o.emplace("expected", json::Value(c->expected));
      o.emplace("fingerprint", json::Value(c->presented));
    }
  }
  return json::Value(std::move(o));
}

// Errors from send_checked can't match status 426 here, because that status becomes
// UpgradeRequired, which is not a Server error.
bool ClientError::is(std::uint16_t status, std::string_view code) const {
  const Server* s = server();
  return s && s->status == status && s->code == code;
}

std::string describe_connect_error(std::string_view address, std::string_view failure) {
  struct Row {
    std::initializer_list<std::string_view> phrases;
    std::string_view advice;
  };
  // The order of the rows decides: "operation timed out: connection reset by peer" holds phrases
  // of two rows and gets the time-out advice, as that row comes first. Phrases must be in lower
  // case, since they are looked up in the lowered failure text.
  static const Row rows[] = {
      {{"connection refused"},
       "nothing is answering there. Check that the server is running, and that the address is right"},
      {{"dns error", "failed to lookup", "name or service not known", "no such host", "nodename nor servname"},
       "that address can't be found. Check its spelling"},
      {{"timed out", "deadline has elapsed"},
       "it didn't answer in time. Check your network connection, and that the server is running"},
      {{"network is unreachable", "no route to host"},
       "this computer can't reach that network. Check your network connection"},
      {{"connection reset", "connection closed", "broken pipe"}, "the connection was cut off. Try again in a moment"},
  };
  std::string lower = lower_ascii(failure);
  for (const Row& row : rows)
    for (auto p : row.phrases)
      if (lower.find(p) != std::string::npos) return fmt::format("Can't reach {} ({}).", address, row.advice);
  // No phrase matched, so the failure is shown in its own words and its own case.
  return fmt::format("Can't reach {}: {}.", address, failure);
}

std::string error_chain_text(const transport::Failure& failure) {
  return transport::chain_text(failure.chain);
}

// ---- Bundle ----

std::expected<ServerClient, ClientError> build_server_client(std::string origin, const TrustPolicy& policy) {
  // An unknown server is turned away before any client exists, so nothing can be sent to it.
  if (policy.kind == TrustPolicy::Kind::Unknown)
    return std::unexpected(ClientError{TrustError{TrustError::Untrusted{origin}}});
  std::shared_ptr<const tls::Config> api_tls, transfer_tls;
  std::shared_ptr<tls::SeenCertificate> record;
  // For a plain policy all three pointers stay null; classify_send_error takes a null record to
  // mean that there is no TLS to explain.
  if (policy.kind != TrustPolicy::Kind::Plain) {
    auto cr = tls::config_for_trust(policy);
    if (!cr) return std::unexpected(ClientError{TrustError{TrustError::Untrusted{origin}}});
    // The copy has to be taken before cr->config is moved into api_tls below. The two configs then
    // differ in ALPN alone: transfers offer just HTTP/1.1.
    auto transfer_copy = cr->config;
    transfer_copy.alpn = {"http/1.1"};
    api_tls = std::make_shared<tls::Config>(std::move(cr->config));
    transfer_tls = std::make_shared<tls::Config>(std::move(transfer_copy));
    record = std::move(cr->record);
  }
  transport::ClientOptions api;
  // A redirect of an API call comes back as a 3xx answer, which send_checked passes on as a
  // success.
  api.follow_redirects = false;
  api.max_idle_connections = 64;  // enough for a service's concurrent calls to keep their connections
  api.tls = api_tls;
  transport::ClientOptions transfer;
  transfer.follow_redirects = true;
  transfer.max_idle_connections = 8;
  transfer.engines = 4;  // the packs sent or fetched at once
  transfer.tls = transfer_tls;
  // The tls option keeps its default here, so the trust policy of the server isn't applied to
  // storage hosts.
  transport::ClientOptions storage;
  storage.follow_redirects = true;
  storage.max_idle_connections = 16;
  storage.engines = 4;
  // Storage follows redirects only to https, and to http only when the server itself is plain http.
  storage.redirect_schemes =
      origin.starts_with("http://") ? std::vector<std::string>{"http", "https"} : std::vector<std::string>{"https"};
  auto bad = [](const transport::Failure& f) { return ClientError{ClientError::BadAnswer{error_chain_text(f)}}; };
  auto a = transport::Client::build(std::move(api));
  if (!a) return std::unexpected(bad(a.error()));
  auto t = transport::Client::build(std::move(transfer));
  if (!t) return std::unexpected(bad(t.error()));
  auto s = transport::Client::build(std::move(storage));
  if (!s) return std::unexpected(bad(s.error()));
  // The origin is moved last, because the storage redirect rule above still reads it.
  return ServerClient{std::move(origin), std::move(*a), std::move(*t), std::move(*s), std::move(record)};
}

// ---- Requests ----

namespace {
Request make_request(const ServerClient& sc, const transport::Client& client, std::string_view method,
                     std::string_view path, std::optional<std::string_view> token) {
  Request r{client, {}, std::nullopt};
  r.inner.method = std::string(method);
  if (path.starts_with('/'))
    r.inner.url = sc.origin + std::string(path);
  else
    r.refused = "the request path \"" + std::string(path) + "\" doesn't begin with \"/\"";
  r.inner.headers.emplace_back("X-Norvane-Client", std::string(protocol::version::kCurrentText));
  if (token) r.inner.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
  return r;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 may have.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

Request request(const ServerClient& sc, std::string_view method, std::string_view path,
                std::optional<std::string_view> token) {
  return make_request(sc, sc.api, method, path, token);
}

// Unlike request, this uses the client that follows redirects, which suits answers that hand the
// transfer on to another address.
Request transfer_request(const ServerClient& sc, std::string_view method, std::string_view path,
                         std::optional<std::string_view> token) {
  return make_request(sc, sc.transfer, method, path, token);
}

// Checks the address first and then each header, returning at the first one refused; the server's
// headers are added one by one as they pass.
std::expected<Request, ClientError> storage_request(const ServerClient& sc, std::string_view method,
                                                    std::string_view url, const transport::Headers& headers) {
  auto refuse = [&](std::string why) { return std::unexpected(ClientError{ClientError::BadAnswer{std::move(why)}}); };
  std::string lower_url = lower_ascii(url.substr(0, 8));
  bool https = lower_url.starts_with("https://");
  bool http = lower_url.starts_with("http://");
  if (!https && !(http && sc.origin.starts_with("http://")))
    return refuse("the server handed out a storage address that isn't https");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return refuse("the server handed out a storage address with a space or control character");
  Request r{sc.storage, {}, std::nullopt};
  r.inner.method = std::string(method);
  r.inner.url = std::string(url);
  for (const auto& [name, value] : headers) {
    // The empty name needs its own test, since std::all_of is true for an empty range.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      return refuse("the server handed out a storage header with a name that isn't a token");
    // The length 3 is needed: without it the view would end at the NUL and that byte would go
    // unchecked.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return refuse("the server handed out a storage header value with a line break or NUL");
    // These headers decide where the message goes and where its body ends, which the HTTP client
    // settles itself.
    for (std::string_view framing : {"host", "content-length", "transfer-encoding", "connection"})
      if (iequals(name, framing)) return refuse("the server handed out the storage header " + name);
    if (iequals(name, "authorization") || iequals(name, "x-norvane-client"))
      return refuse("the server handed out the storage header " + name);
    r.inner.headers.emplace_back(name, value);
  }
  return r;
}

// With a certificate record, the failure is first explained through it. A changed identity or an
// unvouched certificate becomes a TrustError, the rest a Transport error. std::get throws if
// explain_failure ever returns an alternative other than the three named here.
ClientError classify_send_error(const ServerClient& sc, const transport::Failure& failure) {
  if (sc.tls) {
    auto e = tls::explain_failure(*sc.tls, failure);
    if (auto* c = std::get_if<tls::IdentityChanged>(&e))
      return ClientError{TrustError{TrustError::IdentityChanged{sc.origin, c->expected, c->presented}}};
    if (auto* n = std::get_if<tls::NotVouched>(&e))
      return ClientError{TrustError{TrustError::NotVouched{sc.origin, n->message}}};
    return ClientError{ClientError::Transport{sc.origin, std::get<tls::Unexplained>(e).message}};
  }
  return ClientError{ClientError::Transport{sc.origin, error_chain_text(failure)}};
}

namespace {

// 1 MiB. A longer error body is given up, and the answer is reported by its status alone.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

// Reads a wait in whole seconds: " +7 " gives 7, while "-1", "1.5" and the HTTP date form give
// nullopt, which lets send_checked fall back to the body.
std::optional<std::uint64_t> retry_after_header(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // One plus sign is allowed. A lone "+" is then empty, and "++7" fails at the digit test.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d can't wrap. For 18446744073709551616 the last step
    // has n = 1844674407370955161 and d = 6, the bound is 1844674407370955160, and the value is
    // refused; with d = 5 it is exactly UINT64_MAX and passes.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

namespace {
// Shared by the whole process and atomic, so it may be changed while requests on other threads
// read it.
std::atomic<long> stall_seconds{60};
}

std::chrono::seconds stall_limit() {
  return std::chrono::seconds(stall_seconds.load());
}
void set_stall_limit_for_testing(std::chrono::seconds limit) {
  stall_seconds.store(limit.count());
}

// A coroutine that keeps sc by reference: the bundle must outlive the task. The request is taken
// by value and belongs to the task.
async::Task<std::expected<transport::Response, ClientError>> send_checked(const ServerClient& sc, Request req) {
  if (req.refused) co_return std::unexpected(ClientError{ClientError::Transport{sc.origin, std::move(*req.refused)}});
  auto sent = co_await req.client.send(std::move(req.inner));
  if (!sent) co_return std::unexpected(classify_send_error(sc, sent.error()));
  transport::Response resp = std::move(*sent);
  std::uint16_t status = resp.status();
  if (status >= 200 && status <= 399) co_return std::move(resp);

  std::optional<std::uint64_t> hint;
  // The first Retry-After header settles the hint, even when it can't be read; later ones are not
  // looked at.
  for (const auto& [k, v] : resp.headers())
    if (iequals(k, "retry-after")) {
      hint = retry_after_header(v);
      break;
    }
  // Stays null when the body can't be read, is too long or isn't JSON. The lookups below then find
  // nothing, and the sentence made from the status is used.
  json::Value body;
  resp.limit_stall(stall_limit());  // a request without a time-out must not wait for ever on this body
  if (auto text = co_await resp.read_all(kErrorBodyLimit)) {
    if (auto parsed = json::parse_value(*text)) body = std::move(*parsed);
  }
  std::string message;
  if (const json::Value* e = body.find("error"); e && e->is_string())
    message = *e->if_string();
  else
    message = fmt::format("The server answered with an error (HTTP {}); try again in a moment.", status);
  // Leaves before the code and the wait are read, so an UpgradeRequired error carries the message
  // alone.
  if (status == 426) co_return std::unexpected(ClientError{ClientError::UpgradeRequired{std::move(message)}});
  std::string code;
  if (const json::Value* c = body.find("code"); c && c->is_string()) code = *c->if_string();
  // A readable header wins over the body: "120" against 5 gives 120, while the unreadable "-1"
  // against 5 gives 5.
  std::optional<std::uint64_t> retry = hint;
  if (!retry)
    if (const json::Value* r = body.find("retryAfter"); r && r->if_u64()) retry = *r->if_u64();
  co_return std::unexpected(
      ClientError{ClientError::Server{status, std::move(message), std::move(code), retry, std::move(body)}});
}

// Works on bytes, so "é" in UTF-8 becomes "%C3%A9". A "%" is encoded as well unless it is kept, so
// encoding twice turns "%20" into "%2520".
std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || also_keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so both indexes lie between 0 and 15: 0xC3 gives hex[12] and hex[3], "C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encode_path(std::string_view text) {
  return percent_encode(text, "/");
}

Request json_request(const ServerClient& sc, std::string_view method, std::string_view path,
                     std::optional<std::string_view> token, std::optional<std::string> body_json,
                     std::chrono::milliseconds timeout) {
  Request req = request(sc, method, path, token);
  req.inner.timeout = timeout;
  if (body_json) {
    req.inner.body = std::move(*body_json);
    bool has_type = std::any_of(req.inner.headers.begin(), req.inner.headers.end(),
                                [](const auto& h) { return iequals(h.first, "content-type"); });
    if (!has_type) req.inner.headers.emplace_back("Content-Type", "application/json");
  }
  return req;
}

// The strings are taken by value so that they live as long as the coroutine, while sc must be kept
// alive by the caller. The views passed to json_request end with that call, which copies them into
// the request.
async::Task<std::expected<std::string, ClientError>> call_raw(const ServerClient& sc, std::string method,
                                                              std::string path, std::optional<std::string> token,
                                                              std::optional<std::string> body_json,
                                                              std::chrono::milliseconds timeout) {
  Request req = json_request(sc, method, path, token ? std::optional<std::string_view>(*token) : std::nullopt,
                             std::move(body_json), timeout);
  auto resp = co_await send_checked(sc, std::move(req));
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  auto body = co_await resp->read_all();
  // A connection can still fail after a good status has arrived; that is classified like a failure
  // to send.
  if (!body) co_return std::unexpected(classify_send_error(sc, body.error().failure));
  co_return std::move(*body);
}

}  // namespace norvane::http
