// The test server's core: listeners, routing, the request context every route gets, the sign-in
// check, scripted faults, the request record and the test clock.
//
// Each area adds its routes in its own file through a register_*_routes(Server&) function
// (see routes.h); a route names its method, its path pattern ("{name}" captures one decoded
// segment, a final "*" the rest of the path) and the sign-in it needs.
#pragma once

#include "reply.h"
#include "state.h"
#include "util.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace testserver {

class Server;

enum class Listener { http, https, storage_http, storage_https };
std::string_view listener_name(Listener l);
inline bool is_storage(Listener l) {
  return l == Listener::storage_http || l == Listener::storage_https;
}

// Which sign-in a route needs.
enum class Auth {
  none,     // anyone
  session,  // a valid session token
  admin,    // a valid session token of an administrator (403 not-admin otherwise)
};

struct Call;
using Handler = std::function<Reply(Call&)>;

struct RouteOptions {
  Auth auth = Auth::none;
  std::size_t max_body = 1 << 20;  // larger bodies answer 413 too-large
  bool no_version_check = false;   // the certificate probe path
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  RouteOptions options;
  Handler handler;
};

class Router {
 public:
  void add(std::string method, std::string pattern, RouteOptions options, Handler handler);
  void add(std::string method, std::string pattern, Handler handler) {
    add(std::move(method), std::move(pattern), RouteOptions{}, std::move(handler));
  }

  struct Match {
    const Route* route = nullptr;
    bool path_known = false;  // some route has this path under another method
    std::map<std::string, std::string> params;
  };
  Match find(const std::string& method, const std::vector<std::string>& segments) const;

  // Whether a pattern ("{x}" and final "*" as for routes) matches decoded segments.
  static bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
                      std::map<std::string, std::string>* params);

 private:
  std::vector<Route> routes_;
};

// A request's path and query, decoded.
struct Target {
  std::string raw;                                         // as sent
  std::string path;                                        // raw path (before "?")
  std::vector<std::string> segments;                       // decoded; the leading empty segment dropped
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::optional<std::string> query_value(std::string_view key) const;
};
std::optional<Target> parse_target(const std::string& raw);

// Locks released by someone other than the holder, or by a device/account/member removal.
struct LockRelease {
  std::string project;                // empty: every project
  std::string owner;                  // account key of the holder
  std::optional<std::string> device;  // only that device's locks
  std::string by;                     // handle of whoever released them
  bool forced = true;
};

struct ProjectStats {
  std::uint64_t head_revision = 0, bytes = 0, files = 0, revisions = 0;
};

struct StorageUse {
  std::uint64_t total = 0, builds = 0, backups = 0;
};

// Places where other areas take part in the core's actions. Every hook runs with the state lock held.
struct Hooks {
  std::vector<std::function<void(Call&, const LockRelease&)>> release_locks;
  // change: "added" or "removed"; handle is the account's stored spelling.
  std::vector<
      std::function<void(Call&, const std::string& project, const std::string& handle, const std::string& change)>>
      member_changed;
  std::vector<std::function<void(Call&, const std::string& project)>> project_deleted;
  // Session tokens (as SHA-256 hex) that were ended: their streams are told "revoked".
  std::vector<std::function<void(State&, const std::vector<std::string>& token_hashes)>> sessions_ended;
  std::function<std::uint32_t(const State&, const std::string& owner, const std::string& device)> locks_held;
  std::function<ProjectStats(const State&, const std::string& project)> project_stats;
  std::function<StorageUse(const State&)> storage_use;
  // Run first when the server stops (long-lived answers such as event streams end here).
  std::vector<std::function<void()>> stopping;
  // Run at the start, once the saved state is read: each area reads its own section back, so a
  // section that can't be read stops the start (it throws) instead of failing that area's requests.
  std::vector<std::function<void(State&)>> read_sections;
};

// One request as a route sees it. The state lock is held while the route runs, unless the route
// lets it go (`leave_state`) for work that needs no state, such as storing chunk bytes.
struct Call {
  Call(Server& server, State& state, const httplib::Request& http, Listener listener, std::string method,
       const Target& target, std::map<std::string, std::string> params, std::string token)
      : server(server),
        state(state),
        http(http),
        listener(listener),
        method(std::move(method)),
        target(target),
        params(std::move(params)),
        token(std::move(token)) {}

  Server& server;
  State& state;
  const httplib::Request& http;
  Listener listener;
  std::string method;  // the method as sent
  const Target& target;
  std::map<std::string, std::string> params;
  std::string token;           // the bearer token, "" when none
  Account* account = nullptr;  // set for Auth::session and Auth::admin
  std::string owner;           // the account key
  std::string device_id;       // the device of the session
  std::string token_hash;
  bool dirty = false;  // the state changed: save it after the route
  // Files the state no longer names: removed once that state is saved, and kept when the save fails,
  // so that a saved state never names a file already gone.
  std::vector<std::filesystem::path> remove_once_saved;
  std::unique_lock<std::mutex>* state_lock = nullptr;

  // Releases the state lock; the route reads and writes no state after this.
  void leave_state() {
    if (state_lock && state_lock->owns_lock()) state_lock->unlock();
  }

  const std::string& param(const std::string& name) const;
  std::optional<std::string> query(std::string_view key) const { return target.query_value(key); }
  const std::string& body() const;
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;

  // The body as JSON; the "no body" forms (absent, empty, `null`) read as null.
  ExpectedOr<json> json_body() const;
  // The body as a JSON object (400 bad-request otherwise).
  ExpectedOr<json> json_object() const;

  bool is_admin() const { return account && account->role == "admin"; }
  Expected require_admin() const;
  // A project the bearer belongs to: 404 when unknown, 403 when not a member.
  ExpectedOr<Project*> member_project(const std::string& id);

  TimePoint now() const;
  std::int64_t now_ms() const { return unix_ms(now()); }
  // The storage origin that fits the listener this request came through.
  std::string storage_origin() const;
  void changed() { dirty = true; }
};

// A scripted fault: the next matching requests get this answer instead of the route's.
struct Fault {
  std::uint64_t id = 0;
  std::string method;                // "" matches every method
  std::vector<std::string> pattern;  // path pattern as for routes; empty matches every path
  std::string pattern_text;
  std::string listener;                // "", "api", "storage", or a listener name
  std::optional<std::string> token;    // only requests carrying this bearer token
  std::optional<std::string> account;  // only requests of this account (handle)
  std::optional<std::string> body_contains;
  std::uint64_t skip = 0;   // let this many matching requests through first
  std::uint64_t count = 1;  // apply to this many; 0: until removed
  std::uint64_t seen = 0, hits = 0;
  // What to do.
  std::optional<int> status;
  std::string body;
  bool has_body = false;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t delay_ms = 0;
  std::string
      drop;  // "before": close without answering; "after": run the route, then close; "head": close after the head
  bool hold = false;       // wait until released through the control endpoint
  bool run_route = false;  // with a status: the route runs first, then the scripted answer replaces its own
  // Slow bodies (the scripted one or the route's): written in pieces of `chunk_bytes` with
  // `chunk_delay_ms` before each; with `stall_after` set, nothing more after that many bytes until
  // released (or 600 s), then the connection closes.
  std::size_t chunk_bytes = 0;
  std::int64_t chunk_delay_ms = 0;
  std::optional<std::size_t> stall_after;
  bool released = false;
  json describe() const;
};
ExpectedOr<Fault> parse_fault(const json& declared);

struct LogEntry {
  std::uint64_t seq = 0;
  Listener listener = Listener::http;
  std::string method, target, route;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t body_size = 0;
  std::string token;
  int status = 0;
  std::int64_t at_ms = 0, duration_ms = 0;
  std::uint64_t fault = 0;
  bool dropped = false;
  bool violation = false;  // a storage request carrying a token or the client header
  // Requests of the same method and route in hand when this one arrived, itself included. A request is in
  // hand until its answer is handed to the listener or its connection is dropped, so a client that waits
  // for each answer before it sends the next request never sees more than 1.
  std::uint64_t in_flight = 0;
  json describe() const;
};

struct Config {
  std::filesystem::path data_dir;
  std::string tls_cert, tls_key;
  // The HTTPS storage listener's own certificate; empty: the API's.
  std::string storage_tls_cert, storage_tls_key;
  std::string setup_code;  // empty: keep the saved one, else make one
  int http_port = 0, https_port = 0, storage_port = 0, storage_tls_port = 0;  // 0: any free port
  bool direct_chunk_writes = false;                                           // chunks written past the page cache
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();

  // Loads the state, registers the routes, binds the listeners. Nullopt on success.
  std::optional<std::string> start();
  // Serves until stop() (blocking).
  void run();
  void stop();

  Router& api() { return api_; }
  Router& storage() { return storage_; }
  Router& control() { return control_; }
  Hooks& hooks() { return hooks_; }
  const Hooks& hooks() const { return hooks_; }
  Store& store() { return store_; }
  const Config& config() const { return config_; }

  std::string http_origin() const { return origin("http", http_port_); }
  std::string https_origin() const { return https_port_ ? origin("https", https_port_) : ""; }
  std::string storage_origin() const { return origin("http", storage_port_); }
  std::string storage_tls_origin() const { return storage_tls_port_ ? origin("https", storage_tls_port_) : ""; }
  const std::string& control_token() const { return control_token_; }
  std::string fingerprint() const { return fingerprint_; }
  json address_line() const;
  std::string address_text() const;  // the one line printed when ready

  TimePoint now() const;
  void advance_clock(std::int64_t ms);
  // Stops the test clock where it is (only advancing moves it then) or lets it run again.
  void freeze_clock(bool frozen);

  // Sign-in bookkeeping shared by several areas; all need the state lock.
  // Ends the session tokens that `pred` picks (streams hear "revoked").
  std::size_t end_sessions(State& state, const std::function<bool(const Token&)>& pred);
  void end_session(State& state, const std::string& token_hash);
  std::size_t revoke_remembered(State& state, const std::function<bool(const Token&)>& pred);
  // Signs a device out everywhere, releases its locks (forced, by `by`) and forgets it.
  void remove_device(Call& call, const std::string& owner, const std::string& device_id, const std::string& by);
  void release_locks(Call& call, const LockRelease& release);
  void member_changed(Call& call, const std::string& project, const std::string& owner, const std::string& change);

  // Sign-in throttling per handle.
  struct Throttle {
    std::vector<std::int64_t> failures_ms;
    std::int64_t paused_until_ms = 0;
  };
  std::map<std::string, Throttle>& throttles() { return throttles_; }
  std::map<std::pair<std::string, std::string>, std::uint64_t>& resumes() { return resumes_; }

  // Faults and the request record (each behind its own lock).
  std::uint64_t add_fault(Fault fault);
  json faults_json();
  bool remove_fault(std::uint64_t id);
  void clear_faults();
  bool release_fault(std::uint64_t id);
  json log_json(std::uint64_t since);
  json route_counts();  // requests per "METHOD route" in the record
  // Serves a new certificate and key on the HTTPS listeners (new connections). Nullopt on success.
  std::optional<std::string> swap_certificate(const std::string& cert, const std::string& key);
  void clear_log();

  // Answers one request; the record keeps the body's first `logged_body` bytes.
  void handle(Listener listener, const httplib::Request& req, httplib::Response& res, std::size_t logged_body);

 private:
  static std::string origin(const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }
  Reply dispatch(Listener listener, const httplib::Request& req, const std::string& method, const Target& target,
                 const std::string& token, std::string& route_text);
  Reply control_call(const httplib::Request& req, const std::string& method, const Target& target);
  std::shared_ptr<Fault> take_fault(Listener listener, const std::string& method, const Target& target,
                                    const std::string& token, const std::string& owner, const std::string& body);
  void write_slowly(httplib::Response& res, const Reply& reply, const std::shared_ptr<Fault>& fault);
  std::uint64_t log_start(LogEntry entry);
  std::uint64_t in_flight_begin(const std::string& key);
  void in_flight_end(const std::string& key);
  void log_finish(std::uint64_t seq, int status, const std::string& route, std::uint64_t fault, bool dropped);

  Config config_;
  Store store_;
  Router api_, storage_, control_;
  Hooks hooks_;
  std::string control_token_;
  std::string fingerprint_;
  std::atomic<std::int64_t> clock_offset_ms_{0};
  std::atomic<std::int64_t> frozen_at_ms_{0};  // the real time the clock stopped at; 0 while it runs
  std::atomic<bool> stopped_{false};
  std::map<std::string, Throttle> throttles_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> resumes_;

  std::mutex faults_mutex_;
  std::condition_variable faults_cv_;
  std::vector<std::shared_ptr<Fault>> faults_;
  std::vector<std::shared_ptr<Fault>> held_;  // taken faults that hold their request until released
  std::uint64_t next_fault_ = 1;

  std::mutex log_mutex_;
  std::deque<LogEntry> log_;
  std::uint64_t next_log_ = 1;
  std::map<std::string, std::uint64_t> in_flight_;  // behind log_mutex_, by "METHOD route"

  std::vector<std::unique_ptr<httplib::Server>> listeners_;
  std::vector<Listener> kinds_;
  int http_port_ = 0, https_port_ = 0, storage_port_ = 0, storage_tls_port_ = 0;
};

}  // namespace testserver
