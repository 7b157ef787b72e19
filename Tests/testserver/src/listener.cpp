#include "listener.h"

#include <sys/mman.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace testserver {

namespace {

// The head of the request being answered on this thread (set while httplib processes it).
thread_local const std::string* tl_head = nullptr;

// One connection, plain or TLS, read through a buffer of our own. Everything handed to httplib
// up to the end of the request head is kept, so the record can show the head as it arrived.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, SSL* ssl, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : fd_(fd), ssl_(ssl), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void begin_request() {
    head_.clear();
    head_done_ = false;
  }
  const std::string& head() const { return head_; }

  bool buffered() const { return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

  bool is_readable() const override { return buffered() || wait(POLLIN, read_timeout_); }
  // Writable and not closed by the peer (as httplib's own streams tell).
  bool is_writable() const override {
    if (!wait(POLLOUT, write_timeout_)) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.get() + pos_, n);
    pos_ += n;
    keep_head(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!ssl_) {
      if (!wait(POLLOUT, write_timeout_)) return -1;
      return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }
    for (;;) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
      if (n > 0) return n;
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE && wait(POLLOUT, write_timeout_)) continue;
      if (err == SSL_ERROR_WANT_READ && wait(POLLIN, read_timeout_)) continue;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits for the next request of a kept-alive connection; false when it closed, went quiet or
  // the listener stops.
  bool next_request(const std::atomic<socket_t>& listening, std::chrono::seconds keep_alive) const {
    auto until = std::chrono::steady_clock::now() + keep_alive;
    while (listening != INVALID_SOCKET) {
      if (buffered()) return true;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return (p.revents & POLLIN) != 0;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }

 private:
  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  // Large bodies arrive in few reads: httplib takes them 4 KiB at a time from this buffer.
  static constexpr std::size_t kFill = 256u << 10;

  ssize_t fill() {
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kFill);
    pos_ = 0;
    len_ = 0;
    ssize_t n = -1;
    if (!ssl_) {
      if (wait(POLLIN, read_timeout_)) n = ::recv(fd_, buf_.get(), kFill, 0);
    } else {
      for (;;) {
        if (SSL_pending(ssl_) == 0 && !wait(POLLIN, read_timeout_)) break;
        int r = SSL_read(ssl_, buf_.get(), static_cast<int>(kFill));
        if (r > 0) {
          n = r;
          break;
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ) continue;
        n = err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        break;
      }
    }
    len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  }

  void keep_head(const char* ptr, std::size_t n) {
    if (head_done_) return;
    std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(ptr, n);
    std::size_t end = head_.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      head_.resize(end + 4);
      head_done_ = true;
    } else if (std::size_t lf = head_.find("\n\n", from); lf != std::string::npos) {
      head_.resize(lf + 2);
      head_done_ = true;
    } else if (head_.size() > (1u << 20)) {
      head_done_ = true;  // httplib refuses such a head anyway
    }
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                  : getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
      inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
      inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      port = ntohs(a.sin6_port);
    }
    ip = text;
  }

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::string head_;
  bool head_done_ = false;
};

template <class Base>
class RecordingServer final : public Base {
 public:
  using Base::Base;

 private:
  bool process_and_close_socket(socket_t sock) override {
    using namespace std::chrono;
    auto read_timeout =
        duration_cast<milliseconds>(seconds(this->read_timeout_sec_) + microseconds(this->read_timeout_usec_));
    auto write_timeout =
        duration_cast<milliseconds>(seconds(this->write_timeout_sec_) + microseconds(this->write_timeout_usec_));
    SSL* ssl = nullptr;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
      timeval tv{static_cast<time_t>(read_timeout.count() / 1000),
                 static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000)};
      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ssl = SSL_new(this->ssl_context());
      if (!ssl || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
        if (ssl) SSL_free(ssl);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
      }
    }
    ConnectionStream stream(sock, ssl, read_timeout, write_timeout);
    bool ok = false;
    std::size_t left = this->keep_alive_max_count_;
    while (left > 0 && stream.next_request(this->svr_sock_, seconds(this->keep_alive_timeout_sec_))) {
      bool closed = false;
      stream.begin_request();
      tl_head = &stream.head();
      ok = this->process_request(stream, left == 1, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
      tl_head = nullptr;
      if (!ok || closed) break;
      --left;
    }
    if (ssl) {
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

}  // namespace

std::unique_ptr<httplib::Server> make_listener(const std::string& cert, const std::string& key) {
  if (cert.empty()) return std::make_unique<RecordingServer<httplib::Server>>();
  return std::make_unique<RecordingServer<httplib::SSLServer>>(cert.c_str(), key.c_str());
}

namespace {

constexpr std::size_t kMostReserved = 128u << 20;  // the listeners' largest body
constexpr std::size_t kHugePage = 2u << 20;

// Huge pages for the whole 2 MiB pages of a large buffer: a body is filled fresh a huge page at a time
// instead of 4 KiB at a time, which costs much more where page faults are dear (virtual machines).
void advise_huge_pages(char* p, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (begin + size) / kHugePage * kHugePage;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Kept bodies, each with the most bytes it has held: only those pages were ever touched. A request
// takes the body that has held the least bytes that still cover its length (else the one that held the
// most), so large bodies land in memory already in use and small requests leave it to them.
struct KeptBody {
  std::string body;
  std::size_t most = 0;
};

class BodyPool {
 public:
  KeptBody take(std::size_t length) {
    std::lock_guard lock(mu_);
    const auto better = [length](const KeptBody& a, const KeptBody& b) {
      const bool a_covers = a.most >= length;
      if (a_covers != (b.most >= length)) return a_covers;
      return a_covers ? a.most < b.most : a.most > b.most;
    };
    auto it = std::min_element(spare_.begin(), spare_.end(), better);
    if (it == spare_.end()) return {};
    KeptBody kept = std::move(*it);
    spare_.erase(it);
    return kept;
  }
  void give(KeptBody kept) {
    kept.most = std::max(kept.most, kept.body.size());
    kept.body.clear();
    std::lock_guard lock(mu_);
    if (spare_.size() < kKept) spare_.push_back(std::move(kept));
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::vector<KeptBody> spare_;
};

BodyPool& body_pool() {
  static BodyPool pool;
  return pool;
}

}  // namespace

void with_kept_body(const httplib::Request& req, const httplib::ContentReader& read,
                    const std::function<void()>& handle) {
  auto& body = const_cast<httplib::Request&>(req).body;
  std::size_t length = 0;
  const auto stated = req.get_header_value("Content-Length");
  std::from_chars(stated.data(), stated.data() + stated.size(), length);
  auto kept = body_pool().take(length);
  body = std::move(kept.body);
  // Room for the largest body from the start: a kept buffer never moves to larger memory, whose pages
  // would all be new (only the pages a body fills are ever touched).
  body.reserve(kMostReserved);
  advise_huge_pages(body.data(), kMostReserved);
  bool ok = req.is_multipart_form_data() ? read([](const httplib::MultipartFormData&) { return true; },
                                                [](const char*, std::size_t) { return true; })
                                         : read([&](const char* data, std::size_t n) {
                                             body.append(data, n);
                                             return true;
                                           });
  if (ok) handle();
  kept.body = std::move(body);
  body_pool().give(std::move(kept));
  body.clear();
}

std::optional<std::vector<std::pair<std::string, std::string>>> arrived_headers() {
  if (!tl_head) return std::nullopt;
  return parse_head_headers(*tl_head);
}

std::vector<std::pair<std::string, std::string>> parse_head_headers(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  bool first = true;
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {  // the request line
      first = false;
      continue;
    }
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().second += " ";
      out.back().second += trim(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace testserver
