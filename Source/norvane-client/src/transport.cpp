#include "transport.h"

#include "curl_api.h"
#include "tls.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

namespace asio = boost::asio;

namespace norvane::transport {

namespace {

constexpr std::size_t kBufferCap = 1 << 20;  // answer bytes held before the transfer pauses
// The library's receive buffer: each piece handed on is at most this long, so a large answer takes few
// wake-ups of its reader.
constexpr long kReceiveBuffer = 256 << 10;
constexpr int kSendRoom = 4 << 20;
// Read pieces kept per client for the next ones; a reader waiting for bytes takes them without a piece.
constexpr std::size_t kSparePieces = 16;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One watched socket. Curl's descriptor is duplicated so that a socket curl closes behind our back can
// never be confused with a later socket of the same number.
struct Sock {
  explicit Sock(const asio::any_io_executor& ex) : sd(ex) {}
  asio::posix::stream_descriptor sd;
  ino_t ino = 0;
  int want = 0;
  bool rd_pending = false;
  bool wr_pending = false;
  bool dead = false;
};

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(ClientOptions o, const curl_api::Api& api);
  ~Engine();

  const curl_api::Api& curl;
  ClientOptions opts;
  asio::strand<asio::any_io_executor> strand;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> most_buffered{0};
  std::atomic<std::size_t> in_use{0};  // requests sent and not yet finished
  std::string redirect_protocols;
  std::string secure_redirect_protocols;  // for requests made over https
  bool closing = false;
  // On the strand: read pieces whose memory the next ones of any transfer reuse.
  std::vector<std::string> spare;

  void action(curl_socket_t fd, int ev);
  void check_done();
  void watch(curl_socket_t fd, int what);
  void drop(curl_socket_t fd);
  void arm(curl_socket_t fd, const std::shared_ptr<Sock>& s);
  void wait_dir(curl_socket_t fd, const std::shared_ptr<Sock>& s, bool read);

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* e = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE)
      e->drop(fd);
    else
      e->watch(fd, what);
    return 0;
  }
  static int timer_cb(CURLM*, long ms, void* userp) {
    auto* e = static_cast<Engine*>(userp);
    if (e->closing) return 0;
    if (ms < 0) {
      e->timer.cancel();
      return 0;
    }
    e->timer.expires_after(std::chrono::milliseconds(ms));
    std::weak_ptr<Engine> weak = e->weak_from_this();
    e->timer.async_wait(asio::bind_executor(e->strand, [weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }
  static curl_socket_t open_cb(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* e = static_cast<Engine*>(clientp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Room for a large body's next piece at once: the engine hands it over in one call instead of a
    // slice each time the server has read one. As much as the system's own tuning allows at most.
    int send_room = kSendRoom;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_room, sizeof send_room);
    e->drop(fd);  // a stale record of an earlier socket with this number
    e->connections.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }
  static int close_cb(void* clientp, curl_socket_t fd) {
    static_cast<Engine*>(clientp)->drop(fd);
    return ::close(fd);
  }
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  std::shared_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::shared_ptr<const std::string> shared_body;
  BodySource source;
  // Why a callback of ours stopped the transfer.
  std::string abort_reason;
  // A request that must not be carried out twice: libcurl sends a request again on a new connection
  // when a reused one closes before any answer byte, so such a repeat is stopped before it goes out.
  bool send_once = false;
  bool sent = false;
  bool answered = false;
  bool redirected = false;
  bool follow = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<tls::Handshake> handshake = std::make_shared<tls::Handshake>();
  std::string method;

  // Head, fixed once head_done is set.
  int block_status = 0;
  bool block_location = false;
  Headers block_headers;
  std::uint16_t status = 0;
  Headers headers;
  bool head_done = false;

  // Body.
  std::deque<std::string> chunks;
  std::size_t front_taken = 0;  // bytes of the first piece already read
  std::size_t buffered = 0;
  // A reader waiting with nothing buffered: the bytes go straight into its span.
  std::span<std::uint8_t> sink;
  std::size_t sunk = 0;
  bool paused = false;
  bool hold = false;  // pause rather than buffer while no span waits
  bool done = false;
  std::optional<Failure> failure;

  // The waiting operation: called at every change, answers true once it has completed.
  std::function<bool()> pending;

  // Stall watch: the transfer fails when no byte moves for `stall_limit`.
  std::optional<std::chrono::seconds> stall_limit;
  std::chrono::steady_clock::time_point last_activity;
  std::optional<asio::steady_timer> stall_timer;

  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;

  void touch() { last_activity = std::chrono::steady_clock::now(); }

  // On the strand, once the transfer has started.
  void watch_stall() {
    if (!stall_limit || done) return;
    if (!stall_timer) {
      touch();
      stall_timer.emplace(engine->strand);
    }
    auto due = paused ? std::chrono::steady_clock::now() + *stall_limit : last_activity + *stall_limit;
    stall_timer->expires_at(due);
    std::weak_ptr<Transfer> weak = weak_from_this();
    stall_timer->async_wait([weak](boost::system::error_code ec) {
      auto t = weak.lock();
      if (ec || !t || t->done) return;
      if (!t->paused && std::chrono::steady_clock::now() - t->last_activity >= *t->stall_limit) {
        Failure f = Failure::of("no data moved for " + std::to_string(t->stall_limit->count()) + " seconds");
        f.chain.push_back("timed out");
        f.timed_out = true;
        t->finish(std::move(f));
        return;
      }
      t->watch_stall();
    });
  }

  ~Transfer() {
    if (!done) engine->in_use.fetch_sub(1, std::memory_order_relaxed);  // never started or finished
    if (easy) engine->curl.easy_cleanup(easy);
    if (header_list) engine->curl.slist_free_all(header_list);
  }

  void notify() {
    // The waiting operation holds this transfer; take it out before it may let go of it.
    if (!pending) return;
    auto p = std::move(pending);
    pending = nullptr;
    if (!p()) pending = std::move(p);
  }

  void mark_head() {
    if (head_done) return;
    head_done = true;
    status = static_cast<std::uint16_t>(block_status);
    headers = std::move(block_headers);
  }

  Failure make_failure(CURLcode code) {
    Failure f;
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (code == CURLE_ABORTED_BY_CALLBACK && !abort_reason.empty()) detail = abort_reason;
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirected)
      detail = "the server redirected the request to an address it may not follow";
    f.chain.push_back(detail.empty() ? engine->curl.easy_strerror(code) : detail);
    f.chain.push_back(engine->curl.easy_strerror(code));
    long os_errno = 0;
    if (easy && engine->curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      f.chain.push_back(std::strerror(static_cast<int>(os_errno)));
    switch (code) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_TOO_MANY_REDIRECTS:
        f.permanent = true;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        f.timed_out = true;
        f.chain.push_back("timed out");
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        f.chain.push_back("failed to lookup address");
        break;
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_PARTIAL_FILE:
        if (os_errno == 0) f.chain.push_back("connection closed");
        break;
      case CURLE_SSL_CONNECT_ERROR:
        // The server hung up during the handshake: the TLS library words it as a failed system call
        // with no error of the system's, or as an end of stream it did not expect.
        if (os_errno == 0 && (detail.find("SSL_ERROR_SYSCALL") != std::string::npos ||
                              detail.find("unexpected eof") != std::string::npos))
          f.chain.push_back("connection closed");
        break;
      default:
        break;
    }
    f.presented = handshake->presented();
    return f;
  }

  // On the strand: the transfer ended (or was abandoned) with this result.
  void finish(std::optional<Failure> fail) {
    if (done) return;
    if (fail)
      failure = std::move(fail);
    else
      mark_head();
    done = true;
    if (stall_timer) stall_timer->cancel();
    if (easy) {
      engine->curl.multi_remove_handle(engine->multi, easy);
      engine->active.erase(easy);
    }
    // Its connection is free for the next request before the reader learns of the end.
    engine->in_use.fetch_sub(1, std::memory_order_relaxed);
    notify();
  }

  void abort(std::string why) { finish(Failure::of(std::move(why))); }

  void resume_if_drained() {
    if (paused && buffered < kBufferCap / 2 && !done) {
      paused = false;
      engine->curl.easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  static std::size_t header_cb(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    t->touch();
    if (t->head_done) return len;  // trailers
    t->answered = true;
    std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      t->block_headers.clear();
      t->block_location = false;
      auto sp = line.find(' ');
      t->block_status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          t->block_status = t->block_status * 10 + (line[i] - '0');
      }
      return len;
    }
    auto content = trim(line);
    if (content.empty()) {
      bool redirect = t->block_status >= 300 && t->block_status < 400 && t->block_location;
      if (t->block_status >= 200 && !(t->follow && redirect)) {
        t->mark_head();
        t->notify();
      }
      return len;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(trim(content.substr(0, colon)));
    std::string value(trim(content.substr(colon + 1)));
    if (iequals(name, "location")) {
      t->block_location = true;
      if (t->block_status >= 300 && t->block_status < 400) t->redirected = true;
    }
    t->block_headers.emplace_back(std::move(name), std::move(value));
    return len;
  }

  static std::size_t write_cb(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    t->touch();
    if (!t->head_done) t->mark_head();
    std::size_t used = 0;
    if (t->chunks.empty() && t->sunk < t->sink.size()) {
      used = std::min(len, t->sink.size() - t->sunk);
      std::memcpy(t->sink.data() + t->sunk, buf, used);
      t->sunk += used;
    } else if (t->buffered >= kBufferCap || (t->hold && !t->sink.data())) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (used < len) {
      std::string piece;
      auto& spare = t->engine->spare;
      if (!spare.empty()) {
        piece = std::move(spare.back());
        spare.pop_back();
      }
      piece.assign(buf + used, len - used);
      t->chunks.push_back(std::move(piece));
      t->buffered += len - used;
      if (t->buffered > t->engine->most_buffered.load(std::memory_order_relaxed))
        t->engine->most_buffered.store(t->buffered, std::memory_order_relaxed);
    }
    t->notify();
    return len;
  }

  // On the strand: the reader's span is let go; how many bytes arrived in it.
  std::size_t release_sink() {
    const std::size_t got = sunk;
    sink = {};
    sunk = 0;
    return got;
  }

  // On the strand: moves buffered bytes into `out` after the `got` bytes already there.
  std::size_t take_buffered(std::span<std::uint8_t> out, std::size_t got) {
    while (got < out.size() && !chunks.empty()) {
      std::string& front = chunks.front();
      const std::size_t n = std::min(front.size() - front_taken, out.size() - got);
      std::memcpy(out.data() + got, front.data() + front_taken, n);
      front_taken += n;
      got += n;
      buffered -= n;
      if (front_taken == front.size()) {
        if (engine->spare.size() < kSparePieces) engine->spare.push_back(std::move(front));
        chunks.pop_front();
        front_taken = 0;
      }
    }
    return got;
  }

  static std::size_t read_cb(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->touch();
    auto r = t->source(std::span<char>(buf, size * n));
    if (!r) {
      t->abort_reason = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  static int progress_cb(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(ud);
    if (dlnow != t->seen_down || ulnow != t->seen_up) {
      t->seen_down = dlnow;
      t->seen_up = ulnow;
      t->touch();
    }
    return 0;
  }

  static int prereq_cb(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->send_once && t->sent && !t->answered) {
      t->abort_reason = "the connection closed before the server answered, and a " + std::string(t->method) +
                        " request is not sent a second time";
      return CURL_PREREQFUNC_ABORT;
    }
    t->sent = true;
    t->answered = false;
    return CURL_PREREQFUNC_OK;
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    return tls::prepare_context(ssl_ctx, *t->engine->opts.tls, t->handshake) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }
};

// ---- Engine ----

Engine::Engine(ClientOptions o, const curl_api::Api& api)
    : curl(api), opts(std::move(o)), strand(asio::make_strand(async::Runtime::global().executor())), timer(strand) {
  multi = curl.multi_init();
  curl.multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
  curl.multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl.multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
  curl.multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  if (opts.max_idle_connections > 0)
    curl.multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.max_idle_connections));
  for (const auto& s : opts.redirect_schemes) {
    redirect_protocols += (redirect_protocols.empty() ? "" : ",") + s;
    if (s != "http") secure_redirect_protocols += (secure_redirect_protocols.empty() ? "" : ",") + s;
  }
}

Engine::~Engine() {
  closing = true;
  timer.cancel();
  if (multi) curl.multi_cleanup(multi);
  for (auto& [fd, s] : socks) {
    s->dead = true;
    boost::system::error_code ec;
    s->sd.close(ec);
  }
}

void Engine::action(curl_socket_t fd, int ev) {
  if (closing) return;
  auto keep = shared_from_this();  // finishing the last transfer may drop the last other reference
  int running = 0;
  curl.multi_socket_action(multi, fd, ev, &running);
  check_done();
}

void Engine::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    auto t = it->second;
    CURLcode code = msg->data.result;
    if (code == CURLE_OK)
      t->finish(std::nullopt);
    else
      t->finish(t->make_failure(code));
  }
}

void Engine::watch(curl_socket_t fd, int what) {
  auto it = socks.find(fd);
  if (it != socks.end() && it->second->ino != inode_of(fd)) {
    drop(fd);
    it = socks.end();
  }
  if (it == socks.end()) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    auto s = std::make_shared<Sock>(strand);
    boost::system::error_code ec;
    s->sd.assign(dup, ec);
    if (ec) {
      ::close(dup);
      return;
    }
    s->ino = inode_of(fd);
    it = socks.emplace(fd, std::move(s)).first;
  }
  it->second->want = what;
  arm(fd, it->second);
}

void Engine::drop(curl_socket_t fd) {
  auto it = socks.find(fd);
  if (it == socks.end()) return;
  auto s = std::move(it->second);
  socks.erase(it);
  s->dead = true;
  boost::system::error_code ec;
  s->sd.close(ec);
}

void Engine::arm(curl_socket_t fd, const std::shared_ptr<Sock>& s) {
  if (s->dead) return;
  if ((s->want & CURL_POLL_IN) && !s->rd_pending) wait_dir(fd, s, true);
  if ((s->want & CURL_POLL_OUT) && !s->wr_pending) wait_dir(fd, s, false);
}

void Engine::wait_dir(curl_socket_t fd, const std::shared_ptr<Sock>& s, bool read) {
  (read ? s->rd_pending : s->wr_pending) = true;
  std::weak_ptr<Engine> weak = weak_from_this();
  s->sd.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                   [weak, s, fd, read](boost::system::error_code ec) {
                     (read ? s->rd_pending : s->wr_pending) = false;
                     if (s->dead) return;
                     auto self = weak.lock();
                     if (!self) return;
                     // A cancelled wait that was not a close means "ready already" (see below).
                     if (ec && ec != asio::error::operation_aborted) return;
                     self->action(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                     if (!s->dead) self->arm(fd, s);
                   });
  // The reactor reports edges only; readiness that came before the wait was queued would be lost, so
  // look once now and wake the wait at once when the socket is ready already.
  pollfd p{s->sd.native_handle(), static_cast<short>(read ? POLLIN : POLLOUT), 0};
  if (::poll(&p, 1, 0) > 0) {
    boost::system::error_code ec;
    s->sd.cancel(ec);
  }
}

// ---- Response ----

Response::Response(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    this->~Response();
    new (this) Response(std::move(o));
  }
  return *this;
}

Response::~Response() {
  if (!t_) return;
  auto t = std::move(t_);
  asio::post(t->engine->strand, [t] {
    if (!t->done) t->abort("the answer was abandoned");
  });
}

std::uint16_t Response::status() const {
  return t_->status;
}
const Headers& Response::headers() const {
  return t_->headers;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : t_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

namespace {

// Waits on the transfer's strand until `attempt` produces a result. `attempt` runs on the strand at
// once and after every change of the transfer. Cancelling the awaiting task abandons the transfer.
// Deliberately not a coroutine: the initiation takes its captures from plain parameters.
template <class R>
async::Task<R> await_transfer(std::shared_ptr<Transfer> t, std::function<std::optional<R>()> attempt) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [t, attempt = std::move(attempt)](auto handler) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(handler, async::Runtime::global().executor());
        auto h = std::make_shared<asio::any_completion_handler<void(R)>>(std::move(handler));
        // The type-erased handler takes the awaiting task's slot over and offers its own in its place: a
        // handler installed on the task's slot before the wrapping is replaced and never runs.
        auto slot = asio::get_associated_cancellation_slot(*h);
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t;
          slot.assign([weak](asio::cancellation_type) {
            if (auto t = weak.lock()) asio::post(t->engine->strand, [t] { t->abort("the request was cancelled"); });
          });
        }
        asio::post(t->engine->strand, [t, attempt = std::move(attempt), h, ex]() mutable {
          auto step = [t, attempt = std::move(attempt), h, ex]() -> bool {
            auto r = attempt();
            if (!r) return false;
            auto slot = asio::get_associated_cancellation_slot(*h);
            if (slot.is_connected()) slot.clear();
            asio::post(ex, [h, r = std::move(*r)]() mutable { std::move (*h)(std::move(r)); });
            return true;
          };
          if (!step()) t->pending = std::move(step);
        });
      },
      asio::use_awaitable);
}

}  // namespace

void Response::limit_stall(std::chrono::seconds limit) {
  asio::post(t_->engine->strand, [t = t_, limit] {
    if (t->done || (t->stall_limit && *t->stall_limit <= limit)) return;
    t->stall_limit = limit;
    t->touch();
    t->watch_stall();
  });
}

async::Task<std::expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  using R = std::expected<std::optional<std::string>, Failure>;
  auto t = t_;
  auto wait = await_transfer<R>(t, [t]() -> std::optional<R> {
    // Read by pieces, the answer buffers them.
    t->hold = false;
    t->resume_if_drained();
    if (!t->chunks.empty()) {
      std::string c = std::move(t->chunks.front());
      t->chunks.pop_front();
      if (t->front_taken > 0) c.erase(0, std::exchange(t->front_taken, 0));
      t->buffered -= c.size();
      t->resume_if_drained();
      return R(std::move(c));
    }
    if (t->done) {
      if (t->failure) return R(std::unexpected(*t->failure));
      return R(std::optional<std::string>());
    }
    return std::nullopt;
  });
  co_return co_await std::move(wait);
}

async::Task<std::expected<std::size_t, Failure>> Response::read_into(std::span<std::uint8_t> out) {
  using R = std::expected<std::size_t, Failure>;
  if (out.empty()) co_return R(0);
  auto t = t_;
  auto wait = await_transfer<R>(t, [t, out]() -> std::optional<R> {
    std::size_t got = t->sink.data() ? t->release_sink() : 0;
    got = t->take_buffered(out, got);
    if (got > 0) {
      t->resume_if_drained();
      return R(got);
    }
    if (t->done) {
      if (t->failure) return R(std::unexpected(*t->failure));
      return R(0);
    }
    t->sink = out;
    // A transfer held for its reader goes on, and may hand bytes on at once.
    t->resume_if_drained();
    if (t->sunk == 0 && !t->done) return std::nullopt;
    got = t->release_sink();
    if (got == 0 && t->failure) return R(std::unexpected(*t->failure));
    return R(got);
  });
  co_return co_await std::move(wait);
}

async::Task<std::expected<std::size_t, Failure>> Response::read_full(std::span<std::uint8_t> out) {
  using R = std::expected<std::size_t, Failure>;
  if (out.empty()) co_return R(0);
  auto t = t_;
  auto wait = await_transfer<R>(t, [t, out, waiting = false]() mutable -> std::optional<R> {
    if (!waiting) {
      waiting = true;
      t->sink = out;
      t->sunk = 0;
    }
    // Pieces buffered before, or past a full sink, come first; once none are left, arriving bytes land
    // in the sink (a resumed transfer may hand some on at once).
    t->sunk = t->take_buffered(t->sink, t->sunk);
    t->resume_if_drained();
    if (t->sunk < t->sink.size() && !t->done) return std::nullopt;
    const std::size_t got = t->release_sink();
    if (got < out.size() && t->failure) return R(std::unexpected(*t->failure));
    return R(got);
  });
  co_return co_await std::move(wait);
}

async::Task<std::expected<std::string, Response::ReadError>> Response::read_all(std::optional<std::size_t> limit) {
  std::string out;
  for (;;) {
    auto c = co_await next_chunk();
    if (!c) co_return std::unexpected(ReadError{std::move(c.error()), false});
    if (!*c) co_return out;
    out += **c;
    if (limit && out.size() > *limit) {
      co_return std::unexpected(ReadError{Failure::of("the answer is longer than allowed"), true});
    }
  }
}

// ---- Client ----

std::expected<Client, Failure> Client::build(ClientOptions options) {
  auto api = curl_api::get();
  if (!api) {
    Failure f = Failure::of("the HTTP client couldn't be set up");
    f.chain.push_back(api.error());
    return std::unexpected(std::move(f));
  }
  const unsigned count = std::max(1u, options.engines);
  if (options.max_idle_connections > 0)
    options.max_idle_connections = (options.max_idle_connections + count - 1) / count;
  std::vector<std::shared_ptr<Engine>> engines;
  for (unsigned i = 0; i < count; ++i) {
    auto e = std::make_shared<Engine>(options, **api);
    if (!e->multi) return std::unexpected(Failure::of("the HTTP client couldn't be set up"));
    engines.push_back(std::move(e));
  }
  return Client(std::move(engines));
}

Stats Client::stats() const {
  Stats s;
  for (const auto& e : engines_) {
    s.requests += e->requests.load();
    s.connections_opened += e->connections.load();
    s.most_buffered = std::max<std::uint64_t>(s.most_buffered, e->most_buffered.load());
  }
  return s;
}

namespace {

// Only a read may be sent again: a repeated PUT or DELETE can find its own first effect and be refused
// for it (a project already deleted, a password already changed), hiding that the request worked.
bool repeatable(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

// Header lines are sent as they are: a line break would start another header, a NUL would cut the value.
std::optional<Failure> check_headers(const Headers& headers) {
  constexpr std::string_view breaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (name.find_first_of(breaks) != std::string::npos)
      return Failure::permanent_of("a request header name holds a line break or NUL");
    if (value.find_first_of(breaks) != std::string::npos)
      return Failure::permanent_of("the request header " + name + " holds a line break or NUL");
  }
  return std::nullopt;
}

constexpr std::size_t kLargeBody = 1u << 20;

std::optional<Failure> configure(Transfer& t, Request& req) {
  const ClientOptions& o = t.engine->opts;
  CURL* e = t.easy;
  auto set = [&](CURLoption opt, auto value) { return t.engine->curl.easy_setopt(e, opt, value) == CURLE_OK; };
  if (auto bad = check_headers(req.headers)) return bad;
  if (!set(CURLOPT_URL, req.url.c_str())) return Failure::permanent_of("the URL " + req.url + " can't be used");
  set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given; the library would fold dot segments
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over https is never redirected to plain http.
  bool https = req.url.size() >= 8 && iequals(std::string_view(req.url).substr(0, 8), "https://");
  const std::string& redirect_to = https ? t.engine->secure_redirect_protocols : t.engine->redirect_protocols;
  t.follow = o.follow_redirects && !redirect_to.empty();
  if (t.follow) set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_to.c_str());
  t.method = req.method;
  t.send_once = !repeatable(req.method);
  if (t.send_once) set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.once_reuse_idle.count()));
  set(CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb);
  set(CURLOPT_PREREQDATA, &t);
  set(CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_idle.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive_idle.count()));
  if (req.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  t.stall_limit = req.stall_limit;
  t.hold = req.hold_for_reader;
  if (req.stall_limit) {
    // Bytes sent from memory reach no callback of ours; progress shows them.
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
    set(CURLOPT_XFERINFODATA, &t);
  }
  bool h2 = o.tls && o.tls->offers_h2();
  set(CURLOPT_HTTP_VERSION, h2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_DEFAULT));
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (o.tls && o.tls->check) {
    // Our own check decides (the context callback turns peer verification back on), so the library
    // reads no trust store for these connections.
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::ssl_ctx_cb);
    set(CURLOPT_SSL_CTX_DATA, &t);
  } else {
    // The standard check. Without a context callback the library keeps the trust store it built for
    // this client's connections instead of reading it again for each one.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = tls::ca_file(); !ca.empty()) set(CURLOPT_CAINFO, ca.c_str());
  }
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_OPENSOCKETFUNCTION, &Engine::open_cb);
  set(CURLOPT_OPENSOCKETDATA, t.engine.get());
  set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_cb);
  set(CURLOPT_CLOSESOCKETDATA, t.engine.get());

  bool has_body =
      !req.body.empty() || (req.shared_body && !req.shared_body->empty()) || static_cast<bool>(req.body_source);
  // A PUT or PATCH says so even when it carries nothing: without a Content-Length a server may read
  // the body until the connection closes, and the answer never comes.
  bool states_length = has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (states_length) {
    set(CURLOPT_POST, 1L);
    if (req.body_source) {
      t.source = std::move(req.body_source);
      set(CURLOPT_READFUNCTION, &Transfer::read_cb);
      set(CURLOPT_READDATA, &t);
      set(CURLOPT_POSTFIELDSIZE_LARGE,
          static_cast<curl_off_t>(req.body_size ? static_cast<curl_off_t>(*req.body_size) : -1));
    } else {
      t.body = std::move(req.body);
      t.shared_body = std::move(req.shared_body);
      const std::string& body = t.shared_body ? *t.shared_body : t.body;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
      // Large bodies go out in fewer, larger writes than the library's 64 KiB.
      if (body.size() > kLargeBody) set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeBody));
    }
    if (req.method != "POST") {
      set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // The body is sent as a POST's, and a followed 301, 302 or 303 would turn a POST into a bodiless
      // GET while the method named stays: the far side would wait for a body that never comes. A PUT
      // (or PATCH) takes its method and body to the new address.
      set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    } else {
      // A POST moved elsewhere (301, 302) is made again there, body and all: as a bodiless GET its
      // answer would stand for a request never made. A 303 points at the answer of one already made.
      set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    }
  } else {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Only the caller's headers go out: take back the library's own Accept, Expect and form type.
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "content-type")) has_type = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t.header_list = t.engine->curl.slist_append(t.header_list, line.c_str());
  }
  t.header_list = t.engine->curl.slist_append(t.header_list, "Accept:");
  t.header_list = t.engine->curl.slist_append(t.header_list, "Expect:");
  if (!has_type) t.header_list = t.engine->curl.slist_append(t.header_list, "Content-Type:");
  set(CURLOPT_HTTPHEADER, t.header_list);
  return std::nullopt;
}

}  // namespace

async::Task<std::expected<Response, Failure>> Client::send(Request request) const {
  // The engine with the fewest requests in use, the first of equals: one after another, requests
  // keep to the first engine and its connections.
  const std::shared_ptr<Engine> engine =
      *std::min_element(engines_.begin(), engines_.end(), [](const auto& a, const auto& b) {
        return a->in_use.load(std::memory_order_relaxed) < b->in_use.load(std::memory_order_relaxed);
      });
  engine->in_use.fetch_add(1, std::memory_order_relaxed);
  auto t = std::make_shared<Transfer>();
  t->engine = engine;
  t->easy = engine->curl.easy_init();
  if (!t->easy) co_return std::unexpected(Failure::of("the HTTP client couldn't start a request"));
  if (auto f = configure(*t, request)) co_return std::unexpected(std::move(*f));
  engine->requests.fetch_add(1, std::memory_order_relaxed);
  asio::post(engine->strand, [t] {
    if (t->done) return;  // abandoned before it started
    t->engine->active.emplace(t->easy, t);
    if (t->engine->curl.multi_add_handle(t->engine->multi, t->easy) != CURLM_OK) {
      t->engine->active.erase(t->easy);
      t->abort("the HTTP client couldn't start a request");
      return;
    }
    t->watch_stall();
  });
  using R = std::expected<void, Failure>;
  auto wait = await_transfer<R>(t, [t]() -> std::optional<R> {
    if (t->head_done) return R();
    if (t->done) return R(std::unexpected(*t->failure));
    return std::nullopt;
  });
  auto head = co_await std::move(wait);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return Response(std::move(t));
}

}  // namespace norvane::transport

namespace norvane::transport {
std::string chain_text(const std::vector<std::string>& chain) {
  std::vector<std::string_view> parts;
  for (const auto& c : chain) {
    bool seen = false;
    for (auto p : parts)
      if (p.find(c) != std::string_view::npos) seen = true;
    if (!seen) parts.push_back(c);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ": ";
    out += p;
  }
  return out;
}
}  // namespace norvane::transport
