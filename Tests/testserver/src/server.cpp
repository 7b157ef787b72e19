/*
 * Runs a local HTTP test server on up to four loopback listeners, two plain and two with TLS, over
 * one saved state. A request passes from its listener to handle(), which records it, lets a
 * matching declared fault change what happens, and calls dispatch() to check version, route, body
 * size and session before the handler runs and the state is saved. Requests under _control on the
 * API listeners go to control_call() instead, past the record and the faults. The store's mutex
 * guards the state, faults_mutex_ the fault lists, and log_mutex_ the record and the in-flight
 * counts. start() loads the state and binds the ports, run() then serves until the listeners end,
 * and stop() ends them.
 */
#include "server.h"

#include "listener.h"
#include "routes.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

namespace testserver {

namespace {

// The method as sent. GET requests with a body are handed to httplib as POST so that it reads the
// body (it reads none for GET), which keeps the connection usable.
thread_local std::string tl_method;
// Set once our own dispatcher produced the answer, so httplib's error handler leaves it alone.
thread_local bool tl_ours = false;

// 128 MiB, enforced by httplib while it reads; the error handler in start() words the 413. A
// route's own max_body is checked later, in dispatch().
constexpr std::size_t kPayloadMax = 128u << 20;
// Connections waiting to be accepted. The library listens with room for 5, so a burst of new
// connections (a client opening its pool, a load test) has SYNs dropped and stalls a second each.
constexpr int kListenBacklog = 1024;
// How much of an ordinary body a record entry keeps, 1 MiB. The entry's body_size still gives the
// full length.
constexpr std::size_t kLoggedBodyMax = 1u << 20;
// Packs and chunk uploads: bytes nobody reads back from the record, which would otherwise hold a
// copy of a large part of everything pushed.
constexpr std::size_t kLoggedChunkBodyMax = 4096;

// The scheme is compared without regard to case, so "BEARER abc" gives "abc". No header, another
// scheme and a scheme with nothing after it end up the same: an empty token.
std::string bearer_of(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  if (value.size() > 7 && lower_ascii(value.substr(0, 7)) == "bearer ") return trim(value.substr(7));
  return {};
}

// Ports are stored in network byte order, hence ntohs. The -1 for other address families equals no
// real port, so such a socket cannot match a request.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Closes the request's connection without an answer: finds its socket by the two ports.
void drop_connection(const httplib::Request& req) {
  int fd = -1;
  // A TLS request carries its SSL object, which knows the descriptor. A plain one does not, so the
  // process's open descriptors are searched instead.
  if (req.ssl) fd = SSL_get_fd(req.ssl);
  if (fd < 0) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
      int candidate = std::atoi(e->d_name);
      // Skips the standard streams, and also "." and "..", which atoi turns into 0.
      if (candidate <= 2) continue;
      sockaddr_storage local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      // Fails for files and pipes, which are no sockets. The getpeername below fails for listening
      // sockets, which share the local port but have no peer.
      if (getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
      if (getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
      // The local port alone would fit every connection of the same listener; the client's port
      // tells them apart.
      if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
        fd = candidate;
        break;
      }
    }
    closedir(dir);
  }
  // Shut down but not closed: httplib still owns the descriptor and closes it itself. Closing it
  // here would let the number be reused while httplib still holds it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// SHA-256 over the DER form of the first certificate in the file, as upper-case pairs joined by
// colons: 32 bytes give 95 characters. An empty result means the file could not be opened or held
// no readable certificate, and the callers treat it as an error.
std::string cert_fingerprint(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : digest) {
    if (!out.empty()) out += ':';
    // High half first: the byte 0xAF gives digits[10] and digits[15], "AF".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Picks one of four ways to send: the head alone, a stream of known length, a chunked stream, or
// the finished body. close_after_head wins over the others.
void write_reply(httplib::Response& res, const Reply& reply, bool close_after_head) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (close_after_head) {
    // Promises one byte more than the body has and then sends none: for a 10-byte body the client
    // reads Content-Length 11 and sees the connection end. The extra byte also keeps the length
    // above zero for an empty body, so the provider is still called.
    res.set_content_provider(reply.body.size() + 1, reply.content_type,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  } else if (reply.stream && reply.stream_length) {
    // Copied into the lambda because httplib calls the provider after handle() has returned and
    // its Reply is gone.
    auto stream = reply.stream;
    res.set_content_provider(
        *reply.stream_length, reply.content_type,
        [stream](std::size_t offset, std::size_t, httplib::DataSink& sink) { return stream(offset, sink); });
  } else if (reply.stream) {
    auto stream = reply.stream;
    res.set_chunked_content_provider(
        reply.content_type, [stream](std::size_t offset, httplib::DataSink& sink) { return stream(offset, sink); });
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

// Leans on the JSON writer, which throws on a string that is not UTF-8. LogEntry::describe() needs
// the answer before it puts a body into JSON as text.
bool valid_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

// These names appear in the record and are also what a fault's "listener" is compared with in
// take_fault(), so changing one changes what declared faults match.
std::string_view listener_name(Listener l) {
  switch (l) {
    case Listener::http:
      return "http";
    case Listener::https:
      return "https";
    case Listener::storage_http:
      return "storage";
    case Listener::storage_https:
      return "storage-https";
  }
  return "?";
}

// ---- routing ----

void Router::add(std::string method, std::string pattern, RouteOptions options, Handler handler) {
  Route r;
  r.method = std::move(method);
  // The leading slash is dropped so that "/a/{id}" becomes "a" and "{id}". The pattern must not be
  // empty, and it has to be split before the next line moves it away.
  r.segments = split(std::string_view(pattern).substr(1), '/');
  r.pattern = std::move(pattern);
  r.options = options;
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
                     std::map<std::string, std::string>* params) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (p == "*" && i + 1 == pattern.size()) {
      if (params) {
        std::string rest;
        for (std::size_t j = i; j < segments.size(); ++j) rest += (j > i ? "/" : "") + segments[j];
        (*params)["*"] = rest;
      }
      return true;
    }
    if (i >= segments.size()) return false;
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // A placeholder needs a value, so a doubled slash in the address does not fill one with
      // nothing.
      if (segments[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = segments[i];
    } else if (p != segments[i]) {
      return false;
    }
  }
  // The loop has shown that the request is at least as long as the pattern; this refuses one with
  // segments left over.
  return pattern.size() == segments.size();
}

// Among the routes that fit, the one with the earliest literal segments wins. For /p/new, the
// pattern "/p/new" scores 1,1 and "/p/{id}" scores 1,0; vectors compare from the left, so the
// first is taken whatever the order of registration. On a tie the route added first stays.
Router::Match Router::find(const std::string& method, const std::vector<std::string>& segments) const {
  Match best;
  std::vector<int> best_score;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!matches(r.segments, segments, &params)) continue;
    if (r.method != method) {
      // Remembers that the address exists under another method, which dispatch() turns into 405
      // instead of 404 when no route is found.
      best.path_known = true;
      continue;
    }
    std::vector<int> score;
    for (const auto& s : r.segments) score.push_back(s.starts_with('{') || s == "*" ? 0 : 1);
    if (!best.route || score > best_score) {
      best.route = &r;
      best.params = std::move(params);
      best_score = std::move(score);
    }
  }
  return best;
}

// Splits first and decodes afterwards, so an encoded slash stays inside its segment:
// "/a/b%2Fc?x=1&y" gives the segments "a" and "b/c", and the query pairs x="1" and y="". A target
// that does not start with a slash, or a part that cannot be decoded, fails the whole parse.
std::optional<Target> parse_target(const std::string& raw) {
  Target t;
  t.raw = raw;
  auto q = raw.find('?');
  // Without a question mark q is npos, and substr then takes the whole target. The path is kept
  // undecoded.
  t.path = raw.substr(0, q);
  if (t.path.empty() || t.path[0] != '/') return std::nullopt;
  for (const auto& seg : split(std::string_view(t.path).substr(1), '/')) {
    auto decoded = percent_decode(seg);
    if (!decoded) return std::nullopt;
    t.segments.push_back(*decoded);
  }
  if (q != std::string::npos) {
    for (const auto& piece : split(std::string_view(raw).substr(q + 1), '&')) {
      if (piece.empty()) continue;
      // Splits at the first equals sign, so "k=a=b" has the value "a=b". With no sign at all the
      // whole piece is the key.
      auto eq = piece.find('=');
      auto key = percent_decode(piece.substr(0, eq));
      auto value = percent_decode(eq == std::string::npos ? "" : std::string_view(piece).substr(eq + 1));
      if (!key || !value) return std::nullopt;
      t.query.emplace_back(*key, *value);
    }
  }
  return t;
}

// The first of several equal keys counts. A key without a value gives an empty string, which
// differs from the nullopt of an absent key.
std::optional<std::string> Target::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- the request context ----

const std::string& Call::param(const std::string& name) const {
  // Gives the returned reference something lasting to point at when the name is unknown. Callers
  // cannot tell a missing parameter from an empty one.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

const std::string& Call::body() const {
  return http.body;
}
std::string Call::header(const std::string& name) const {
  return http.get_header_value(name);
}
bool Call::has_header(const std::string& name) const {
  return http.has_header(name);
}

namespace {
// Nesting deeper than this is refused before parsing, so no recursion can run away.
bool too_deep(const std::string& text, int limit) {
  // Brackets inside strings do not count, which is why quotes and backslashes are followed. With a
  // limit of 127, the 128th open bracket is refused. A stray closing bracket can take the depth
  // below zero, but the parser rejects the text at that point anyway.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

// An empty or blank body gives JSON null and no error, so handlers whose body is optional use this
// one. json_object() refuses that null, which makes the body required.
ExpectedOr<json> Call::json_body() const {
  const std::string& text = http.body;
  if (trim(text).empty()) return json(nullptr);
  if (too_deep(text, 127)) return fail(400, "bad-request", "The request body is nested too deeply.");
  // The false turns off exceptions: bad input comes back as a discarded value, tested on the next
  // line.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(400, "bad-request", "The request body is not valid JSON.");
  return value;
}

ExpectedOr<json> Call::json_object() const {
  auto value = json_body();
  if (!value) return value;
  if (!value->is_object()) return fail(400, "bad-request", "The request body must be a JSON object.");
  return value;
}

Expected Call::require_admin() const {
  if (!is_admin()) return fail(403, "not-admin", "Only administrators can do this.");
  return {};
}

// The pointer leads into state.projects, so it holds while the state lock is kept and the project
// is not erased. A handler that lets go of the lock through state_lock has to look the project up
// again.
ExpectedOr<Project*> Call::member_project(const std::string& id) {
  auto it = state.projects.find(id);
  if (it == state.projects.end()) return fail(404, "unknown-project", "There is no such project.");
  if (!state.is_member(it->second, owner)) {
    return fail(403, "not-a-member", "You're not a member of this project.");
  }
  return &it->second;
}

// Goes through the server so that a frozen or shifted clock applies to handlers as well.
TimePoint Call::now() const {
  return server.now();
}

// A client that came in over TLS is sent to the TLS storage address if there is one, and everyone
// else to the plain one. Control calls are built with Listener::http, so their handlers get the
// plain address.
std::string Call::storage_origin() const {
  if ((listener == Listener::https || listener == Listener::storage_https) && !server.storage_tls_origin().empty()) {
    return server.storage_tls_origin();
  }
  return server.storage_origin();
}

// ---- faults ----

json Fault::describe() const {
  // seen and hits change under faults_mutex_, so faults_json() calls this with that lock held. The
  // status is left out when the fault scripts no answer.
  json j{{"id", id},       {"method", method},     {"path", pattern_text}, {"listener", listener}, {"skip", skip},
         {"count", count}, {"seen", seen},         {"hits", hits},         {"delayMs", delay_ms},  {"drop", drop},
         {"hold", hold},   {"runRoute", run_route}};
  if (status) j["status"] = *status;
  return j;
}

// Builds a fault from its JSON form and refuses combinations that could not work. A member of the
// wrong type makes the json library throw, so callers must expect an exception as well as a
// returned error.
ExpectedOr<Fault> parse_fault(const json& declared) {
  auto bad = [](std::string_view what) { return fail(400, "bad-fault", std::string(what)); };
  if (!declared.is_object()) return bad("A fault is a JSON object.");
  Fault f;
  f.method = declared.value("method", "");
  // "*" and a missing method both become empty, which take_fault() reads as no condition. An empty
  // path and an empty listener work the same way.
  if (f.method == "*") f.method.clear();
  f.pattern_text = declared.value("path", "");
  if (!f.pattern_text.empty()) {
    if (f.pattern_text[0] != '/') return bad("A fault's path starts with \"/\".");
    // Split like a route's pattern, because take_fault() matches it with Router::matches(); "{id}"
    // and a trailing "*" therefore work here too.
    f.pattern = split(std::string_view(f.pattern_text).substr(1), '/');
  }
  f.listener = declared.value("listener", "");
  // Being absent and being empty differ: without "token" the fault ignores tokens, while an empty
  // one fits just the requests that carry none. "account" works the same way with the session's
  // owner.
  if (declared.contains("token")) f.token = declared.value("token", "");
  if (declared.contains("account")) f.account = lower_ascii(declared.value("account", ""));
  if (declared.contains("bodyContains")) f.body_contains = declared.value("bodyContains", "");
  f.skip = declared.value("skip", std::uint64_t{0});
  // One hit unless told otherwise; 0 means no limit. With skip 2 and count 1, the third matching
  // request alone is hit.
  f.count = declared.value("count", std::uint64_t{1});
  if (declared.contains("status")) f.status = declared.value("status", 500);
  f.content_type = declared.value("contentType", "application/json");
  if (auto it = declared.find("headers"); it != declared.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      // A value that is not a string is sent as its JSON text, so the number 5 becomes "5".
      f.headers.emplace_back(h.key(), h->is_string() ? h->get<std::string>() : h->dump());
    }
  }
  // Sets the Retry-After header, unlike "retryAfter" below, which goes into the JSON body.
  if (declared.contains("retryAfterHeader")) {
    f.headers.emplace_back("Retry-After", declared["retryAfterHeader"].is_string()
                                              ? declared["retryAfterHeader"].get<std::string>()
                                              : declared["retryAfterHeader"].dump());
  }
  // rawBody wins over body, and body over one built from the single members. A rawBody string goes
  // out as it stands, so it can be broken JSON; a body string is written as JSON, with its quotes.
  if (auto it = declared.find("rawBody"); it != declared.end()) {
    f.body = it->is_string() ? it->get<std::string>() : it->dump();
    f.has_body = true;
  } else if (auto b = declared.find("body"); b != declared.end()) {
    f.body = dump(*b);
    f.has_body = true;
  } else if (declared.contains("code") || declared.contains("error") || declared.contains("retryAfter") ||
             declared.contains("extra")) {
    json body = json::object();
    if (declared.contains("error")) body["error"] = declared["error"];
    if (declared.contains("code")) body["code"] = declared["code"];
    if (declared.contains("retryAfter")) body["retryAfter"] = declared["retryAfter"];
    if (auto e = declared.find("extra"); e != declared.end() && e->is_object()) {
      // Copied last, so a member of "extra" replaces an "error", "code" or "retryAfter" of the
      // same name.
      for (auto k = e->begin(); k != e->end(); ++k) body[k.key()] = k.value();
    }
    f.body = dump(body);
    f.has_body = true;
  }
  // A scripted body or header needs an answer to go on, so the status becomes 200. This has to
  // come before the two checks below, which look at the status.
  if ((f.has_body || !f.headers.empty()) && !f.status) f.status = 200;
  f.delay_ms = declared.value("delayMs", std::int64_t{0});
  f.drop = declared.value("drop", "");
  // With "before" the connection closes without running the route, with "after" once it has run,
  // and with "head" after the answer's headers.
  if (!f.drop.empty() && f.drop != "before" && f.drop != "after" && f.drop != "head") {
    return bad("A fault's \"drop\" is \"before\", \"after\" or \"head\".");
  }
  f.hold = declared.value("hold", false);
  f.run_route = declared.value("runRoute", false);
  // With runRoute the route's own answer is thrown away, so there must be a scripted one to send.
  if (f.run_route && !f.status) return bad("A fault with \"runRoute\" needs a status or a body.");
  f.chunk_bytes = declared.value("chunkBytes", std::size_t{0});
  f.chunk_delay_ms = declared.value("chunkDelayMs", std::int64_t{0});
  if (declared.contains("stallAfter")) f.stall_after = declared.value("stallAfter", std::size_t{0});
  bool slow_body = f.chunk_bytes > 0 || f.chunk_delay_ms > 0 || f.stall_after;
  // Refuses a fault that would match requests and change nothing about them.
  if (!f.status && f.delay_ms == 0 && f.drop.empty() && !f.hold && !slow_body) {
    return bad("A fault needs a status, a body, a delay, a drop, a hold or a slow body.");
  }
  return f;
}

// Faults are tried in the order they were added. They are held by shared pointer because a request
// keeps using its fault after it has left the list.
std::uint64_t Server::add_fault(Fault fault) {
  std::lock_guard lock(faults_mutex_);
  fault.id = next_fault_++;
  faults_.push_back(std::make_shared<Fault>(std::move(fault)));
  return faults_.back()->id;
}

json Server::faults_json() {
  std::lock_guard lock(faults_mutex_);
  json list = json::array();
  for (const auto& f : faults_) list.push_back(f->describe());
  return list;
}

// Marks the fault released before erasing it, so a request waiting on it wakes and goes on. A
// fault that has used up its count has left faults_ and gives false here; release_fault() still
// finds it through held_.
bool Server::remove_fault(std::uint64_t id) {
  std::lock_guard lock(faults_mutex_);
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const auto& f) { return f->id == id; });
  if (it == faults_.end()) return false;
  (*it)->released = true;
  faults_.erase(it);
  faults_cv_.notify_all();
  return true;
}

// Waiting requests own their fault through a shared pointer, so they still see the released flag
// after both lists are emptied.
void Server::clear_faults() {
  std::lock_guard lock(faults_mutex_);
  for (auto& f : faults_) f->released = true;
  for (auto& f : held_) f->released = true;
  faults_.clear();
  held_.clear();
  faults_cv_.notify_all();
}

// A fault with hits left can be in both lists, and one that is used up is in held_ alone, so both
// are searched. The flag stays set: later requests that hit the same fault pass its hold without
// waiting.
bool Server::release_fault(std::uint64_t id) {
  std::lock_guard lock(faults_mutex_);
  bool found = false;
  for (auto& f : held_) {
    if (f->id == id) {
      f->released = true;
      found = true;
    }
  }
  for (auto& f : faults_) {
    if (f->id == id) {
      f->released = true;
      found = true;
    }
  }
  faults_cv_.notify_all();
  return found;
}

std::shared_ptr<Fault> Server::take_fault(Listener listener, const std::string& method, const Target& target,
                                          const std::string& token, const std::string& owner, const std::string& body) {
  // One lock covers the search and the counting, so two requests at once cannot both take a
  // fault's last hit.
  std::lock_guard lock(faults_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    Fault& f = **it;
    if (!f.method.empty() && f.method != method) continue;
    if (!f.pattern.empty() && !Router::matches(f.pattern, target.segments, nullptr)) continue;
    if (!f.listener.empty()) {
      // "api" stands for both non-storage listeners and "storage" for both storage ones, plain and
      // TLS. Other values must equal the listener's name, such as "https".
      bool ok = f.listener == "api"                                ? !is_storage(listener)
                : f.listener == "storage" && !is_storage(listener) ? false
                : f.listener == "storage"                          ? true
                                                                   : f.listener == listener_name(listener);
      if (!ok) continue;
    }
    if (f.token && *f.token != token) continue;
    if (f.account && *f.account != owner) continue;
    if (f.body_contains && body.find(*f.body_contains) == std::string::npos) continue;
    // A skipped request still counts as seen, and the search goes on with the next fault. With
    // skip 2 and count 2, requests one and two pass, three and four are hit, and the fourth
    // removes the fault.
    if (++f.seen <= f.skip) continue;
    ++f.hits;
    // Keeps the fault alive past the erase below, and f with it, since f refers into the same
    // object.
    auto taken = *it;
    if (f.hold || f.stall_after) {
      // Clears out faults already released so that the list does not grow with each hold. One
      // fault can stand here several times, once per request it caught.
      std::erase_if(held_, [](const auto& h) { return h->released; });
      held_.push_back(taken);
    }
    if (f.count != 0 && f.hits >= f.count) faults_.erase(it);
    return taken;
  }
  return nullptr;
}

// ---- the request record ----

json LogEntry::describe() const {
  json headers_json = json::array();
  for (const auto& [k, v] : headers) headers_json.push_back({k, v});
  json j{{"seq", seq},
         {"listener", listener_name(listener)},
         {"method", method},
         {"target", target},
         {"route", route},
         {"headers", headers_json},
         {"bodySize", body_size},
         {"token", token},
         {"status", status},
         {"at", rfc3339(from_unix_ms(at_ms))},
         {"atMs", at_ms},
         {"durationMs", duration_ms},
         {"fault", fault},
         {"dropped", dropped},
         {"violation", violation},
         {"inFlight", in_flight}};
  // JSON text must be UTF-8. The body may have been cut at the record's size limit, so text cut in
  // the middle of a character comes out as base64 as well.
  if (valid_utf8(body))
    j["body"] = body;
  else
    j["bodyBase64"] = base64_encode(body);
  return j;
}

// The entry is added when the request arrives, so one that hangs can be seen too, and log_finish()
// fills in the outcome by number. Past 200000 entries the oldest goes.
std::uint64_t Server::log_start(LogEntry entry) {
  std::lock_guard lock(log_mutex_);
  entry.seq = next_log_++;
  log_.push_back(std::move(entry));
  if (log_.size() > 200000) log_.pop_front();
  return log_.back().seq;
}

// The result includes the request itself: 1 means no other with this key is being worked on. Each
// call needs one in_flight_end() with the same key.
std::uint64_t Server::in_flight_begin(const std::string& key) {
  std::lock_guard lock(log_mutex_);
  return ++in_flight_[key];
}

void Server::in_flight_end(const std::string& key) {
  std::lock_guard lock(log_mutex_);
  // Removes the key at zero, so the map holds just what is being worked on and does not grow with
  // the addresses seen.
  if (auto it = in_flight_.find(key); it != in_flight_.end() && --it->second == 0) in_flight_.erase(it);
}

void Server::log_finish(std::uint64_t seq, int status, const std::string& route, std::uint64_t fault, bool dropped) {
  std::lock_guard lock(log_mutex_);
  // Searches from the newest end, where a request that is just finishing usually sits. If the
  // entry was trimmed or cleared meanwhile, nothing is written.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      it->route = route;
      it->fault = fault;
      it->dropped = dropped;
      // Measured with the server's clock: under a frozen clock it is 0, unless the clock was
      // advanced during the request.
      it->duration_ms = unix_ms(now()) - it->at_ms;
      return;
    }
  }
}

json Server::log_json(std::uint64_t since) {
  std::lock_guard lock(log_mutex_);
  json list = json::array();
  for (const auto& e : log_) {
    // The number given is excluded, so a caller that passes the last seq it saw gets what came
    // after it.
    if (e.seq > since) list.push_back(e.describe());
  }
  return list;
}

json Server::route_counts() {
  std::lock_guard lock(log_mutex_);
  json counts = json::object();
  for (const auto& e : log_) {
    // Requests without a route are counted under their address without the query: "GET /x?y=1"
    // counts as "GET /x". This includes requests still in progress, whose route is not filled in
    // yet.
    std::string key = e.method + " " + (e.route.empty() ? e.target.substr(0, e.target.find('?')) : e.route);
    counts[key] = counts.value(key, 0) + 1;
  }
  return counts;
}

void Server::clear_log() {
  std::lock_guard lock(log_mutex_);
  // Numbering goes on from where it was, so a "since" from before the clearing still works. The
  // in-flight counts stay, because the running requests will still count themselves down.
  log_.clear();
}

// ---- clock ----

TimePoint Server::now() const {
  // Zero means the clock runs. The offset is added either way, so a frozen clock can still be
  // advanced: frozen at 1000 with an offset of 500 reads 1500.
  const std::int64_t frozen = frozen_at_ms_.load();
  const TimePoint real = frozen != 0 ? from_unix_ms(frozen) : Clock::now();
  return real + std::chrono::milliseconds(clock_offset_ms_.load());
}

void Server::freeze_clock(bool frozen) {
  // Takes the real time and not now(), which would count the offset twice. After unfreezing, the
  // clock jumps to real time plus the offset.
  frozen_at_ms_ = frozen ? unix_ms(Clock::now()) : 0;
  store_.state().clock_frozen_at_ms = frozen_at_ms_.load();
}

void Server::advance_clock(std::int64_t ms) {
  clock_offset_ms_ += ms;
  // The copy in the state is what start() reads back after a restart. This and freeze_clock()
  // write the state, so the caller must hold the store's mutex.
  store_.state().clock_offset_ms = clock_offset_ms_.load();
}

// ---- sign-in bookkeeping ----

std::size_t Server::end_sessions(State& state, const std::function<bool(const Token&)>& pred) {
  std::vector<std::string> ended;
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    if (pred(it->second)) {
      ended.push_back(it->first);
      it = state.sessions.erase(it);
    } else {
      ++it;
    }
  }
  if (!ended.empty()) {
    for (const auto& hook : hooks_.sessions_ended) hook(state, ended);
  }
  return ended.size();
}

// token_hash is read again after the erase, so it must not refer to the key inside state.sessions.
void Server::end_session(State& state, const std::string& token_hash) {
  if (state.sessions.erase(token_hash) == 0) return;
  for (const auto& hook : hooks_.sessions_ended) hook(state, {token_hash});
}

std::size_t Server::revoke_remembered(State& state, const std::function<bool(const Token&)>& pred) {
  return std::erase_if(state.remembered, [&](const auto& item) { return pred(item.second); });
}

void Server::release_locks(Call& call, const LockRelease& release) {
  for (const auto& hook : hooks_.release_locks) hook(call, release);
}

// Ends the sessions, remembered sign-ins and locks first and erases the device record last, so the
// hooks run while the device is still in the state.
void Server::remove_device(Call& call, const std::string& owner, const std::string& device_id, const std::string& by) {
  auto same = [&](const Token& t) { return t.owner == owner && t.device == device_id; };
  end_sessions(call.state, same);
  revoke_remembered(call.state, same);
  release_locks(call, LockRelease{"", owner, device_id, by, true});
  call.state.devices.erase(State::device_key(owner, device_id));
  call.changed();
}

void Server::member_changed(Call& call, const std::string& project, const std::string& owner,
                            const std::string& change) {
  const Account* a = call.state.account(owner);
  // Hooks are given the handle; when the account is gone, the owner's id stands in for it.
  std::string handle = a ? a->handle : owner;
  for (const auto& hook : hooks_.member_changed) hook(call, project, handle, change);
}

// ---- serving ----

Server::Server(Config config) : config_(std::move(config)), store_(config_.data_dir) {}

// stop() does nothing the second time, so an explicit stop before destruction is fine.
Server::~Server() {
  stop();
}

json Server::address_line() const {
  return json::parse(address_text());
}

// Uses ordered_json so that the members come out in the order written here; address_line() parses
// the text into plain json, which sorts them. Empty values become null.
std::string Server::address_text() const {
  auto or_null = [](const std::string& s) {
    return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
  };
  nlohmann::ordered_json line;
  line["http"] = http_origin();
  line["https"] = or_null(https_origin());
  line["storage"] = storage_origin();
  line["setupCode"] = store_.state().setup_code;
  line["controlToken"] = control_token_;
  line["storageHttps"] = or_null(storage_tls_origin());
  line["fingerprint"] = or_null(fingerprint_);
  return line.dump();
}

// Returns nothing on success and otherwise a message for the user. State, clock, routes and
// sections are ready before the first port is bound, so run() cannot serve a half-built server.
std::optional<std::string> Server::start() {
  std::error_code ec;
  std::filesystem::create_directories(config_.data_dir, ec);
  if (ec) return "cannot make the data folder " + config_.data_dir.string() + ": " + ec.message();
  if (auto err = store_.load()) return err;
  State& st = store_.state();
  // A configured code replaces the saved one, and a random one is made when there is neither. The
  // save at the end of this function keeps it for the next start.
  if (!config_.setup_code.empty()) st.setup_code = config_.setup_code;
  if (st.setup_code.empty()) st.setup_code = random_code(12);
  clock_offset_ms_ = st.clock_offset_ms;
  frozen_at_ms_ = st.clock_frozen_at_ms;
  // Made anew at each start, so clients must take the current one from address_text().
  control_token_ = random_token(32);

  register_all_routes(*this);
  try {
    for (auto& read : hooks_.read_sections) read(st);
  } catch (const std::exception& e) {
    stopped_ = true;  // nothing listens yet, and the areas' stop hooks would read the damaged section again
    return "the saved state in " + config_.data_dir.string() + " is damaged: " + e.what();
  }

  bool tls = !config_.tls_cert.empty();
  if (tls) {
    fingerprint_ = cert_fingerprint(config_.tls_cert);
    if (fingerprint_.empty()) return "cannot read the certificate " + config_.tls_cert;
  }
  // Ties a listener to the port asked for and to the member that receives the port it really got,
  // which differs when 0 was asked for.
  struct Want {
    Listener kind;
    int port;
    int* bound;
  };
  std::vector<Want> wants{{Listener::http, config_.http_port, &http_port_},
                          {Listener::storage_http, config_.storage_port, &storage_port_}};
  if (tls) {
    wants.push_back({Listener::https, config_.https_port, &https_port_});
    wants.push_back({Listener::storage_https, config_.storage_tls_port, &storage_tls_port_});
  }
  for (const auto& want : wants) {
    std::unique_ptr<httplib::Server> srv;
    if (want.kind == Listener::https || want.kind == Listener::storage_https) {
      // Storage over TLS can have a certificate of its own and otherwise shares the main one.
      // fingerprint_ describes the main one in both cases.
      bool own = want.kind == Listener::storage_https && !config_.storage_tls_cert.empty();
      const std::string& cert = own ? config_.storage_tls_cert : config_.tls_cert;
      const std::string& key = own ? config_.storage_tls_key : config_.tls_key;
      srv = make_listener(cert, key);
      if (!srv->is_valid()) return "cannot use the certificate " + cert + " and key " + key;
    } else {
      srv = make_listener();
    }
    // A kept-alive connection occupies a worker for as long as it is open, and so does a request
    // held or delayed by a fault. The pool size therefore limits the connections served at once on
    // one listener.
    srv->new_task_queue = [] { return new httplib::ThreadPool(96); };
    srv->set_tcp_nodelay(true);  // answers go out in several writes; no waiting on delayed acknowledgements
    srv->set_payload_max_length(kPayloadMax);
    srv->set_keep_alive_max_count(100000);
    srv->set_keep_alive_timeout(15);
    srv->set_read_timeout(60);
    srv->set_write_timeout(60);
    srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      tl_ours = false;
      tl_method = req.method;
      // Without a Content-Length the header reads as empty text, which strtoull turns into 0, so
      // an ordinary GET stays as it is.
      if (req.method == "GET" && std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0) {
        const_cast<httplib::Request&>(req).method = "POST";
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      // httplib calls this for error statuses set by our own routes too; those bodies must stay.
      // What remains are requests httplib refused before handle() ran.
      if (tl_ours) return httplib::Server::HandlerResponse::Unhandled;
      const char* code = res.status == 413 ? "too-large" : "bad-request";
      const char* text = res.status == 413 ? "The request body is too large." : "The request could not be read.";
      res.set_content(dump(json{{"error", text}, {"code", code}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }));
    // Runs once an answer has been written. The next request on this thread may fail before the
    // pre-routing handler can reset the flag, and a leftover true would suppress its error body.
    srv->set_logger([](const httplib::Request&, const httplib::Response&) { tl_ours = false; });
    // Copied, because the handlers run long after this loop's variables are gone.
    Listener kind = want.kind;
    auto handler = [this, kind](const httplib::Request& req, httplib::Response& res) {
      handle(kind, req, res, kLoggedBodyMax);
    };
    // Packs and chunk uploads, the large bodies, are read into kept buffers.
    auto kept = [this, kind](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      with_kept_body(req, read, [&] { handle(kind, req, res, kLoggedChunkBodyMax); });
    };
    // httplib tries handlers that take a content reader before it reads the body, so these two win
    // over the catch-alls below. The pattern must fit the whole path, with one segment in place of
    // the id.
    srv->Post("/api/projects/[^/]+/chunks", kept);
    srv->Put("/store/upload/[^/]+", kept);
    // The catch-alls hand everything to handle(); choosing the route is the work of our own
    // Router.
    srv->Get(".*", handler);
    srv->Post(".*", handler);
    srv->Put(".*", handler);
    srv->Patch(".*", handler);
    srv->Delete(".*", handler);
    // Shared with the callback, which httplib keeps beyond this loop. The bind below runs it, and
    // a value still at -1 shows that no socket was made.
    auto socket_fd = std::make_shared<int>(-1);
    // SO_REUSEADDR only, never the library's SO_REUSEPORT: with it a restart on its old ports could
    // share one that another server (of another test) took meanwhile, and the kernel would hand each
    // connection to either of the two.
    srv->set_socket_options([socket_fd](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      *socket_fd = fd;
    });
    int port = want.port;
    if (port > 0) {
      if (!srv->bind_to_port("127.0.0.1", port)) return "cannot listen on 127.0.0.1:" + std::to_string(port);
    } else {
      port = srv->bind_to_any_port("127.0.0.1");
      if (port <= 0) return std::string("cannot find a free port on 127.0.0.1");
    }
    // Listening again on a listening socket only changes how many connections may wait.
    if (*socket_fd < 0 || ::listen(*socket_fd, kListenBacklog) != 0)
      return "cannot widen the listen queue of 127.0.0.1:" + std::to_string(port);
    *want.bound = port;
    // listeners_ and kinds_ grow together; run() and swap_certificate() pair them by index.
    listeners_.push_back(std::move(srv));
    kinds_.push_back(want.kind);
  }
  if (auto err = store_.save()) return err;
  return std::nullopt;
}

// Changes the certificate in the running TLS contexts, so new connections get it without a new
// bind and open ones keep theirs.
std::optional<std::string> Server::swap_certificate(const std::string& cert, const std::string& key) {
  std::string fingerprint = cert_fingerprint(cert);
  if (fingerprint.empty()) return "cannot read the certificate " + cert;
  bool any = false;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    // Storage with its own certificate is left alone; just the listeners that use the main one are
    // changed.
    bool storage_of_its_own = kinds_[i] == Listener::storage_https && !config_.storage_tls_cert.empty();
    if ((kinds_[i] != Listener::https && kinds_[i] != Listener::storage_https) || storage_of_its_own) continue;
    // The cast relies on the check above: listeners of the two TLS kinds are built with a
    // certificate and key in start().
    SSL_CTX* ctx = static_cast<httplib::SSLServer&>(*listeners_[i]).ssl_context();
    // The certificate goes in before the key, because OpenSSL checks a new key against the
    // certificate already loaded. The other way round, a new key would be refused for not fitting
    // the old certificate.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return "cannot use the certificate " + cert + " with the key " + key;
    }
    any = true;
  }
  if (!any) return std::string("this server has no HTTPS listener");
  fingerprint_ = fingerprint;
  return std::nullopt;
}

// Gives each listener a thread and blocks until all of them have ended. Without a successful
// start() there may be no listeners, and it returns at once.
void Server::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    threads.emplace_back([this, i] {
      // The library stops listening (and closes the socket) at an accept failure other than running
      // out of descriptors; every later connection is then refused, so it is said here.
      if (!listeners_[i]->listen_after_bind() && !stopped_) {
        std::fprintf(stderr, "norvane-testserver: the %s listener stopped accepting connections\n",
                     std::string(listener_name(kinds_[i])).c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
}

void Server::stop() {
  // The exchange lets one caller through, even if two threads stop the server together. It also
  // tells run() that the listeners are meant to end.
  if (stopped_.exchange(true)) return;
  for (auto& f : hooks_.stopping) f();
  for (auto& srv : listeners_) {
    // A listener that has not started listening yet would miss the stop and run on.
    for (int i = 0; i < 2000 && !srv->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    srv->stop();
  }
  // Stopping a listener does not wait for its workers, and some may be waiting on a fault for
  // minutes. Releasing the faults lets them finish, which run() needs before it can join.
  clear_faults();
  std::lock_guard lock(store_.mutex());
  // With no listener bound, for example after damaged sections in start(), nothing is written over
  // the saved state.
  if (!listeners_.empty()) store_.save();
}

// Records the request, takes a fault for it, gets the reply and hands it to httplib. The entry is
// written before the fault acts, so held and dropped requests show up in the record. logged_body
// limits how much of the body is kept.
void Server::handle(Listener listener, const httplib::Request& req, httplib::Response& res, std::size_t logged_body) {
  tl_ours = true;
  // Brings back GET where the pre-routing handler had changed it to POST, so routing, faults and
  // the record see the method the client sent.
  std::string method = tl_method.empty() ? req.method : tl_method;
  tl_method.clear();
  auto target = parse_target(req.target);
  if (!target) {
    write_reply(res, error_reply(400, "bad-request", "The request's address could not be read."), false);
    return;
  }
  // Answered before the record and the faults, so a test's own control calls are not logged and no
  // fault can block them. On a storage listener the same address is an ordinary path.
  if (!is_storage(listener) && !target->segments.empty() && target->segments[0] == "_control") {
    write_reply(res, control_call(req, method, *target), false);
    return;
  }
  std::string token = bearer_of(req);
  // Our routes answer ranges themselves (file bodies only); the library would slice every answer,
  // redirects and error bodies included.
  const_cast<httplib::Request&>(req).ranges.clear();

  LogEntry entry;
  entry.listener = listener;
  entry.method = method;
  entry.target = req.target;
  if (auto arrived = arrived_headers()) {
    entry.headers = std::move(*arrived);
  } else {
    // Just the fallback, as httplib's header map does not keep the order in which different
    // headers were sent.
    for (const auto& [k, v] : req.headers) entry.headers.emplace_back(k, v);
  }
  entry.body = req.body.substr(0, logged_body);
  entry.body_size = req.body.size();
  entry.token = token;
  entry.at_ms = unix_ms(now());
  // Noted in the record even when the server is not strict; dispatch() refuses such requests in
  // strict mode alone.
  entry.violation = is_storage(listener) && (req.has_header("Authorization") || req.has_header("X-Norvane-Client"));
  const auto matched = (is_storage(listener) ? storage_ : api_).find(method, target->segments);
  // Uses the pattern, so requests for different ids of one route share a count. This lookup serves
  // the key; dispatch() looks the route up again.
  const std::string in_flight_key = method + " " + (matched.route ? matched.route->pattern : target->path);
  entry.in_flight = in_flight_begin(in_flight_key);
  // Ends before any byte of the answer goes out (the listener writes it after this function returns).
  struct InHand {
    Server& server;
    const std::string& key;
    bool done = false;
    // Called early on a dropped connection, so that a client which sees it close finds the count
    // already lowered. The destructor covers the other ways out, and the flag keeps it to one
    // countdown.
    void end() {
      if (!std::exchange(done, true)) server.in_flight_end(key);
    }
    ~InHand() { end(); }
  } in_hand{*this, in_flight_key};
  std::uint64_t seq = log_start(std::move(entry));

  std::string owner;
  // Finds the owner for a fault's "account" condition, without checking expiry, which
  // authenticate() does. The lock is let go before any hold or delay, so a stalled request does
  // not block the others.
  if (!token.empty()) {
    std::lock_guard lock(store_.mutex());
    auto& sessions = store_.state().sessions;
    if (auto it = sessions.find(sha256_hex(token)); it != sessions.end()) owner = it->second.owner;
  }
  auto fault = take_fault(listener, method, *target, token, owner, req.body);

  std::string route;
  Reply reply;
  bool close_after_head = false;
  if (fault) {
    if (fault->hold) {
      std::unique_lock lock(faults_mutex_);
      // Waits until this fault is released, at most ten minutes. The condition is needed because
      // the signal is shared by all faults; the lock is free during the wait.
      faults_cv_.wait_for(lock, std::chrono::seconds(600), [&] { return fault->released; });
    }
    if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    // The route has not run, so the state is unchanged. The record shows status 0 and dropped.
    if (fault->drop == "before") {
      in_hand.end();
      drop_connection(req);
      log_finish(seq, 0, route, fault->id, true);
      return;
    }
    if (fault->status) {
      // A gateway that lost the server's answer: the route did its work, the client gets the scripted one.
      if (fault->run_route) (void)dispatch(listener, req, method, *target, token, route);
      reply.status = *fault->status;
      reply.body = fault->body;
      reply.content_type = fault->content_type;
      reply.headers = fault->headers;
    } else {
      // A fault without a status leaves the answer to the route and just delays, cuts or slows it.
      reply = dispatch(listener, req, method, *target, token, route);
    }
    // The route has run and its changes are saved, but the client hears nothing, as when a
    // connection breaks at the worst moment.
    if (fault->drop == "after") {
      in_hand.end();
      drop_connection(req);
      log_finish(seq, 0, route, fault->id, true);
      return;
    }
    close_after_head = fault->drop == "head";
    // A streamed reply has no finished body to cut into pieces, so it is sent in the normal way.
    if (!close_after_head && !reply.stream &&
        (fault->chunk_bytes > 0 || fault->chunk_delay_ms > 0 || fault->stall_after)) {
      write_slowly(res, reply, fault);
      log_finish(seq, reply.status, route, fault->id, false);
      return;
    }
  } else {
    reply = dispatch(listener, req, method, *target, token, route);
  }
  write_reply(res, reply, close_after_head);
  // The entry is complete before httplib sends the answer, so a client that has its answer can
  // read the outcome in the record. The duration does not include the sending.
  log_finish(seq, reply.status, route, fault ? fault->id : 0, close_after_head);
}

namespace {
// The answer to a request whose change could not be saved: a restart would not keep it, so it is
// not answered as done.
Reply not_saved(const std::string& why) {
  std::fprintf(stderr, "norvane-testserver: %s\n", why.c_str());
  return error_reply(500, "internal", "The test server could not save its state: " + why);
}

// Called after a successful save, so the state on disk does not name files that are already gone.
// Errors are ignored; a path that no longer exists is no problem.
void remove_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}

// Checks the bearer's session token and fills the call's account and device.
Expected authenticate(Call& call, Auth auth) {
  // One answer for a missing token, an unknown or expired session and a lost account or device, so
  // the client cannot tell them apart.
  auto not_signed_in = [] { return fail(401, "not-signed-in", "You're not signed in."); };
  if (call.token.empty()) return not_signed_in();
  State& st = call.state;
  // Sessions are keyed by the token's hash, not by the token itself.
  std::string hash = sha256_hex(call.token);
  auto it = st.sessions.find(hash);
  if (it == st.sessions.end()) return not_signed_in();
  const Token session = it->second;
  std::int64_t now = call.now_ms();
  std::int64_t lifetime = st.settings.session_lifetime_seconds;
  // The lifetime is in seconds and the ages in milliseconds: with 3600, a session ends at an age
  // of exactly 3600000 ms. Zero or less means no expiry.
  if (lifetime > 0 && now - session.created_ms >= lifetime * 1000) {
    // Passes the local hash and not the map's key, since end_session() reads it after the erase.
    call.server.end_session(st, hash);
    call.changed();
    return not_signed_in();
  }
  auto acc = st.accounts.find(session.owner);
  auto dev = st.devices.find(State::device_key(session.owner, session.device));
  if (acc == st.accounts.end() || acc->second.removed || dev == st.devices.end()) return not_signed_in();
  // No call.changed() here, so being seen does not by itself ask for a save; the times reach the
  // disk with the next one.
  acc->second.last_seen_ms = now;
  dev->second.last_seen_ms = now;
  call.account = &acc->second;
  call.owner = session.owner;
  call.device_id = session.device;
  call.token_hash = hash;
  if (auth == Auth::admin) return call.require_admin();
  return {};
}

// A minimum that cannot be read accepts everybody, while a sent version that cannot be read is
// refused.
bool version_accepted(const std::string& sent, const std::string& minimum) {
  auto have = parse_version(sent);
  auto need = parse_version(minimum);
  if (!need) return true;
  return have && *have >= *need;
}
}  // namespace

void Server::write_slowly(httplib::Response& res, const Reply& reply, const std::shared_ptr<Fault>& fault) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // Shared with the provider, which runs after this function and its Reply are gone. The fault is
  // shared too, because it can be removed while the body is still going out.
  auto body = std::make_shared<std::string>(reply.body);
  res.set_content_provider(body->size(), reply.content_type,
                           [this, body, fault](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // The stalled connection stays open until release or ten minutes have
                             // passed. The false then ends it short of the promised length. A
                             // stallAfter at or beyond the body's end is not reached, and the body
                             // arrives whole.
                             if (fault->stall_after && offset >= *fault->stall_after) {
                               std::unique_lock lock(faults_mutex_);
                               faults_cv_.wait_for(lock, std::chrono::seconds(600), [&] { return fault->released; });
                               return false;
                             }
                             if (fault->chunk_delay_ms > 0)
                               std::this_thread::sleep_for(std::chrono::milliseconds(fault->chunk_delay_ms));
                             // Without a chunk size all that is left goes at once. With a 10-byte
                             // body, chunkBytes 4 and stallAfter 6, the pieces are 4 and 2 bytes,
                             // and the next call, at offset 6, stalls.
                             std::size_t n = fault->chunk_bytes > 0 ? fault->chunk_bytes : body->size() - offset;
                             n = std::min(n, body->size() - offset);
                             if (fault->stall_after) n = std::min(n, *fault->stall_after - offset);
                             return sink.write(body->data() + offset, n);
                           });
}

// Checks from the cheapest to the dearest: client header, address, body size, session, then the
// handler. route_text is set once the address is known and stays empty for earlier refusals, which
// then appear in the record without a route.
Reply Server::dispatch(Listener listener, const httplib::Request& req, const std::string& method, const Target& target,
                       const std::string& token, std::string& route_text) {
  const Router& router = is_storage(listener) ? storage_ : api_;
  auto match = router.find(method, target.segments);
  // Held from here until the state is saved, so requests use the state one at a time unless a
  // handler lets go through state_lock.
  std::unique_lock lock(store_.mutex());
  State& st = store_.state();
  if (is_storage(listener)) {
    if (st.settings.strict && (req.has_header("Authorization") || req.has_header("X-Norvane-Client"))) {
      return error_reply(400, "not-for-storage", "Storage requests carry no token and no client header.");
    }
  } else if (!(match.route && match.route->options.no_version_check)) {
    // Reached for unknown addresses as well, so an outdated client is told to upgrade instead of
    // getting a 404.
    if (req.has_header("X-Norvane-Client")) {
      if (!version_accepted(req.get_header_value("X-Norvane-Client"), st.settings.min_client_version)) {
        return error_reply(426, "upgrade-required",
                           "This server needs Norvane " + st.settings.min_client_version + " or later.");
      }
    } else if (st.settings.strict) {
      return error_reply(400, "missing-client-header", "The request has no X-Norvane-Client header.");
    }
  }
  if (!match.route) {
    if (match.path_known) return error_reply(405, "method-not-allowed", "This address does not take " + method + ".");
    return error_reply(404, "not-found", "There is no such address on this server.");
  }
  const Route& route = *match.route;
  route_text = route.pattern;
  if (req.body.size() > route.options.max_body) {
    return error_reply(413, "too-large", "The request body is too large.");
  }
  Call call(*this, st, req, listener, method, target, std::move(match.params), token);
  // Lets a handler give up the lock during long work. It need not take it back before returning:
  // it is locked again below before saving.
  call.state_lock = &lock;
  Reply reply;
  bool allowed = true;
  if (route.options.auth != Auth::none) {
    if (auto ok = authenticate(call, route.options.auth); !ok) {
      // Does not return yet: finding an expired session changes the state, and that still has to
      // be saved below.
      reply = ok.error();
      allowed = false;
    }
  }
  if (allowed) {
    try {
      reply = route.handler(call);
    } catch (const std::exception& e) {
      reply = error_reply(500, "internal", std::string("The test server failed: ") + e.what());
    }
  }
  // Also runs after a refused or failed call. What a handler changed before it threw stays in
  // memory and is saved here if the call is marked.
  if (call.dirty) {
    if (!lock.owns_lock()) lock.lock();
    // Returns before the files are removed, because the state on disk may still refer to them.
    if (auto err = store_.save()) return not_saved(*err);
  }
  remove_files(call.remove_once_saved);
  return reply;
}

Reply Server::control_call(const httplib::Request& req, const std::string& method, const Target& target) {
  // This token is the one check here; sessions and client versions play no part.
  if (req.get_header_value("X-Control-Token") != control_token_) {
    return error_reply(403, "bad-control-token", "The control endpoint needs the control token.");
  }
  auto match = control_.find(method, target.segments);
  if (!match.route) return error_reply(404, "not-found", "There is no such control address.");
  std::lock_guard lock(store_.mutex());
  // Built as if it came in on the plain listener, whichever one it used, and without a token or
  // account. state_lock is not set, so the lock is held throughout.
  Call call(*this, store_.state(), req, Listener::http, method, target, std::move(match.params), "");
  Reply reply;
  try {
    reply = match.route->handler(call);
  } catch (const std::exception& e) {
    reply = error_reply(500, "internal", std::string("The test server failed: ") + e.what());
  }
  // Saved after each control call, without asking whether the call is marked as changed. The
  // offset is copied first so that the saved state agrees with the running clock.
  store_.state().clock_offset_ms = clock_offset_ms_.load();
  if (auto err = store_.save()) {
    // A read kept nothing, so it still answers what it read.
    if (method != "GET") return not_saved(*err);
    std::fprintf(stderr, "norvane-testserver: %s\n", err->c_str());
    return reply;
  }
  remove_files(call.remove_once_saved);
  return reply;
}

}  // namespace testserver
