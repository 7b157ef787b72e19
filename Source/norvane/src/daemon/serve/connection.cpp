#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <limits>
#include <new>
#include <variant>

#include "daemon/frontend/frontend.h"
#include "daemon/messages/handshake.h"
#include "daemon/serve/plugin.h"
#include "daemon/serve/state.h"
#include "daemon/server/open.h"
#include "daemon/text.h"
#include "platform/local_socket.h"
#include "version.h"

namespace norvane::daemon::serve {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Read { line, ended, failed, closed, too_long };

// Lines of one connection's read side: up to a line feed, without it and one carriage return before
// it; bytes that are not UTF-8 fail the read. A line may be as long as the caller allows, by default
// without limit; past the limit the read ends at once, without waiting for the line's end.
class LineReader {
 public:
  explicit LineReader(Descriptor side) : side_(std::move(side)) {}

  async::Task<Read> next(std::string& out, std::size_t limit = std::string::npos) {
    // A line there is no memory left to hold fails the read. It must not throw: a step that throws
    // never finishes a wait on it and another source (the connection's close), so the connection
    // would stay open, unread and registered.
    try {
      co_return co_await read_line(out, limit);
    } catch (const std::bad_alloc&) {
      buffer_ = std::string();
      scanned_ = 0;
      out = std::string();
      co_return Read::failed;
    }
  }

 private:
  async::Task<Read> read_line(std::string& out, std::size_t limit) {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
        if (end > limit) co_return Read::too_long;
        out.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        co_return finish(out);
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > limit) co_return Read::too_long;
      if (ended_) {
        if (buffer_.empty()) co_return Read::ended;
        out = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        co_return finish(out);
      }
      std::array<char, 8192> chunk;
      auto [ec, n] = co_await side_.async_read_some(asio::buffer(chunk), kTuple);
      if (ec == asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        co_return Read::failed;
      }
      buffer_.append(chunk.data(), n);
    }
  }

  static Read finish(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return text::valid_utf8(line) ? Read::line : Read::failed;
  }

 public:
  // The connection itself, for a refusal written before any writer exists.
  Descriptor& side() { return side_; }

 private:
  Descriptor side_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// The next line, or the close signal.
async::Task<Read> select_read(LineReader& reader, const CancelToken& close, std::string& out) {
  auto outcome = co_await (reader.next(out) || close.wait());
  if (outcome.index() == 1) co_return Read::closed;
  co_return std::get<0>(outcome);
}

// Each write offers all that is left, not Asio's usual 64 KiB: a long line (a whole tree) goes out in
// as few waits as the socket's buffer allows.
std::size_t all_that_is_left(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// The line's pieces and its line feed go out through one gather write each turn.
async::Task<bool> write_line(Descriptor& side, server::OutgoingLine line) {
  static constexpr char kFeed = '\n';
  const std::string_view body = line.body ? std::string_view(*line.body) : std::string_view();
  const std::array<asio::const_buffer, 4> pieces{asio::buffer(line.head), asio::buffer(body.data(), body.size()),
                                                 asio::buffer(line.tail), asio::buffer(&kFeed, 1)};
  auto [ec, n] = co_await asio::async_write(side, pieces, &all_that_is_left, kTuple);
  co_return !ec && n == line.size() + 1;
}

// Writes the outbox's lines in order until its last putting end is gone (the connection left the
// registry), so what was queued before (the goingAway line among it) still goes out. A failed write
// ends it; dropping the outbox then drops later lines.
async::Task<void> write_line_task(server::OutboxReceiver outbox, Descriptor side) {
  while (auto line = co_await outbox.next())
    if (!co_await write_line(side, std::move(*line))) co_return;
}

// A refusal goes out straight, without a queue or a writer.
async::Task<void> refuse(Descriptor& side, std::string line) {
  auto writing = write_line(side, server::OutgoingLine(std::move(line)));
  co_await std::move(writing);
}

std::string refusal(std::uint32_t protocol, std::string_view text) {
  const std::string_view own = protocol::version::kCurrentText;
  return protocol == messages::kPluginProtocol ? messages::Refusal::for_plugin(own, text).serialize()
                                               : messages::Refusal::for_client(own, text).serialize();
}

// An accepted hello: the front end's newer flag, or the plug-in's workspace, with the first line to queue.
struct Accepted {
  std::string welcome;
  bool newer = false;
  std::optional<store::WorkspaceEntry> plugin;
};

// The first line's `protocol`, when it is a number.
const std::uint64_t* protocol_of(const json::Value& first) {
  const json::Value::Object* fields = first.if_object();
  if (fields == nullptr) return nullptr;
  auto found = fields->find("protocol");
  return found != fields->end() ? found->second.if_u64() : nullptr;
}

// The handshake's verdict: a refusal line, or what was accepted. The hello itself is read from the line,
// where a key given twice still shows.
std::variant<std::string, Accepted> check_hello(std::string_view line, const server::ServiceState& state) {
  const json::Value first = json::parse_value(line).value_or(json::Value());
  const std::uint64_t* number = protocol_of(first);
  if (number != nullptr && *number == messages::kPluginProtocol) {
    auto greeting = greet_plugin(line, state);
    if (!greeting) return std::move(greeting.error());
    return Accepted{std::move(greeting->welcome), false, std::move(greeting->workspace)};
  }
  if (number == nullptr || *number != messages::kFrontendProtocol)
    return refusal(messages::kPluginProtocol, messages::kUnknownProtocol);
  auto hello = messages::Hello::from_line(line);
  if (!hello) return refusal(messages::kFrontendProtocol, messages::kUnreadableHello);
  const auto token_file = frontend::read_token_file(state.paths.frontend_token_file);
  // With no descriptor to read the token with, the client is refused as a full service refuses it,
  // not told its token is wrong.
  if (!token_file && (token_file.error() == std::errc::too_many_files_open ||
                      token_file.error() == std::errc::too_many_files_open_in_system))
    return refusal(messages::kFrontendProtocol, messages::kOutOfConnections);
  const std::string expected = token_file.value_or("");
  if (expected.size() != 64 || !frontend::token_matches(expected, hello->token))
    return messages::Refusal::client_token_rejected(protocol::version::kCurrentText).serialize();
  const auto version = server::compare_client_version(protocol::version::parse(hello->clientVersion));
  if (version == server::VersionVerdict::ClientOlder)
    return refusal(messages::kFrontendProtocol, server::old_client_text(hello->clientKind, hello->clientVersion));
  return Accepted{server::build_welcome(state).serialize(), version == server::VersionVerdict::ClientNewer, {}};
}

// Opening the plug-in's workspace wakes its watch task; a failure, even one that throws, shows in the
// first request's answer. Nothing may escape: the connection is registered and must still serve and leave.
async::Task<void> open_for_plugin(std::shared_ptr<Service> state, store::WorkspaceEntry workspace) {
  try {
    auto opening = server::open_workspace(state->core, std::move(workspace));
    if (auto opened = co_await std::move(opening)) (*opened)->wake.notify();
  } catch (...) {}
}

async::Task<void> run_request(std::shared_ptr<Service> state, [[maybe_unused]] server::TaskTracker::Token token,
                              ConnectionId id, std::string line, bool newer) {
  try {
    co_await dispatch(state, id, std::move(line), newer);
  } catch (...) {
    // dispatch answers every failure itself; nothing may escape a detached task.
  }
  state->tick_wake->note_answered();
}

// The first line within the hello's time and length, or why there is none.
async::Task<Read> read_hello(LineReader& reader, std::chrono::milliseconds wait, std::string& first) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  auto waited = co_await (reader.next(first, messages::kHelloLineLimit) || deadline.async_wait(kTuple));
  if (waited.index() == 1) co_return Read::ended;
  co_return std::get<0>(waited);
}

// A first line past the hello's length is no hello of ours.
std::string overlong_hello_refusal() {
  return refusal(messages::kPluginProtocol, messages::kUnknownProtocol);
}

}  // namespace

async::Task<void> turn_away(platform::UniqueFd stream, std::shared_ptr<Service> state) {
  LineReader reader(Descriptor(co_await asio::this_coro::executor, stream.release()));
  std::string first;
  const Read read = co_await read_hello(reader, state->config.hello_wait, first);
  std::string line;
  if (read == Read::too_long) {
    line = overlong_hello_refusal();
  } else if (read == Read::line) {
    // Read first: closing with the hello unread would reset the connection under the refusal.
    const std::uint64_t* protocol = protocol_of(json::parse_value(first).value_or(json::Value()));
    const std::uint32_t form =
        protocol && *protocol == messages::kPluginProtocol ? messages::kPluginProtocol : messages::kFrontendProtocol;
    line = refusal(form, messages::kOutOfConnections);
  } else {
    co_return;
  }
  auto refusing = refuse(reader.side(), std::move(line));
  co_await std::move(refusing);
}

async::Task<void> serve_connection(platform::UniqueFd stream, std::shared_ptr<Service> state) {
  auto executor = co_await asio::this_coro::executor;
  auto write_fd = platform::duplicate(stream.get());
  if (!write_fd) {
    auto refusing = turn_away(std::move(stream), std::move(state));
    co_await std::move(refusing);
    co_return;
  }
  Descriptor read_side(executor, stream.release());
  // A roomier send buffer (the system caps it) lets a long reply go out in fewer turns.
  const int send_buffer = 4 << 20;
  (void)::setsockopt(write_fd->get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  Descriptor write_side(executor, write_fd->release());
  LineReader reader(std::move(read_side));

  std::string first;
  const Read hello = co_await read_hello(reader, state->config.hello_wait, first);
  if (hello == Read::too_long) {
    auto refusing = refuse(write_side, overlong_hello_refusal());
    co_await std::move(refusing);
    co_return;
  }
  if (hello != Read::line) co_return;

  auto verdict = check_hello(first, *state->core);
  if (auto* line = std::get_if<std::string>(&verdict)) {
    co_await refuse(write_side, std::move(*line));
    co_return;
  }
  Accepted accepted = std::move(std::get<Accepted>(verdict));

  auto outbox = server::make_outbox();
  outbox.first.put(std::move(accepted.welcome));
  CancelToken close;
  std::optional<std::string> plugin_root;
  if (accepted.plugin) plugin_root = accepted.plugin->root;
  // The registry holds the only putting end: once the connection leaves it, the writer drains and ends.
  const ConnectionId id =
      state->core->add_connection({std::move(plugin_root), server::Subscription{}, std::move(outbox.first), close});

  // The writer ends on its own; the connection waits for it through this signal.
  CancelToken writer_done;
  async::spawn([](server::OutboxReceiver box, Descriptor side, CancelToken done) -> async::Task<void> {
    try {
      co_await write_line_task(std::move(box), std::move(side));
    } catch (...) {}
    done.cancel();
  }(std::move(outbox.second), std::move(write_side), writer_done));

  if (accepted.plugin) {
    auto opening = open_for_plugin(state, *accepted.plugin);
    co_await std::move(opening);
  }
  for (;;) {
    std::string line;
    if (co_await select_read(reader, close, line) != Read::line) break;
    if (!accepted.plugin) {
      async::spawn(run_request(state, state->requests.track(), id, std::move(line), accepted.newer));
      continue;
    }
    // A plug-in's requests are answered here, one after the other, the close signal unheeded meanwhile.
    try {
      auto answering = answer_plugin(state, id, *accepted.plugin, close, std::move(line));
      co_await std::move(answering);
    } catch (...) {
      break;  // the connection still leaves the registry
    }
    state->tick_wake->note_answered();
  }

  state->core->remove_connection(id);
  co_await writer_done.wait();
}

}  // namespace norvane::daemon::serve
