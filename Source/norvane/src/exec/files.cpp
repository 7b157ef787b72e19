// The frame of the workspace-file commands: select the workspace, make sure of a session, open the
// workspace, check the command's own arguments, resolve its paths, then run its body.
#include "exec/files.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <ranges>

#include "exec/context.h"
#include "local_db/workspace_state.h"
#include "overload.h"
#include "scan/kept_threads.h"
#include "store/store.h"
#include "workspace/workspace.h"

namespace norvane::exec::files {

namespace {

namespace fs = std::filesystem;

bool holds_under(const auto& paths, std::string_view name) {
  const Paths named{std::string(name)};
  for (const auto& path : paths)
    if (under_named(path, named)) return true;
  return false;
}

bool known(const workspace::StatesSnapshot& snapshot, const fs::path& root, const std::string& path) {
  if (path.empty()) return true;
  std::error_code ec;
  if (fs::symlink_status(root / path, ec).type() != fs::file_type::not_found) return true;
  const auto& changelist = snapshot.local.changelist;
  if (holds_under(snapshot.scan->files | std::views::keys, path)) return true;
  if (holds_under(*snapshot.server_files | std::views::keys, path)) return true;
  if (holds_under(changelist.add, path) || holds_under(changelist.del, path)) return true;
  if (holds_under(changelist.moves | std::views::keys, path)) return true;
  for (const auto& [to, move] : changelist.moves)
    if (under_named(move.from, {path})) return true;
  return false;
}

template <class T>
Answer answer_of(ops::OpResult<T> result) {
  if (!result) return std::unexpected(error_from_operation(result.error()));
  return answer_value(*result);
}

// The top of the project is no file or folder the project holds: the first path that resolved to it is
// refused, named as typed.
std::optional<ExecError> top_refused(const Paths& typed, const Paths& resolved) {
  for (std::size_t i = 0; i < resolved.size() && i < typed.size(); ++i) {
    if (resolved[i].empty())
      return ExecError::with_code(kRefused,
                                  fmt::format("There's no {} in this project, on the server or on disk.", typed[i]));
  }
  return std::nullopt;
}

class Body {
 public:
  explicit Body(const Frame& frame) : frame_(frame) {}

  std::expected<Paths, ExecError> resolve(const Paths& texts) const {
    auto resolved = resolve_cli_paths(texts, fs::path(frame_.ctx.cwd), fs::path(frame_.entry.root));
    if (!resolved) return std::unexpected(ExecError::message_only(std::move(resolved.error())));
    return std::move(*resolved);
  }
  // The resolved paths once the named-path check has passed.
  async::Task<std::expected<Paths, ExecError>> resolve_checked(const Paths& texts) const {
    auto paths = resolve(texts);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    if (auto checked = co_await check_named_paths(frame_, *paths); !checked)
      co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*paths);
  }

  async::Task<Answer> operator()(const cli::Status& c) const {
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    co_return co_await status(frame_, std::move(*paths));
  }
  async::Task<Answer> operator()(const cli::Locks& c) const {
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    co_return co_await locks(frame_, std::move(*paths));
  }
  async::Task<Answer> operator()(const cli::Log& c) const {
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    co_return co_await log(frame_, std::move(*paths), c.limit);
  }
  async::Task<Answer> operator()(const cli::Print& c) const {
    if (!c.path)
      co_return std::unexpected(
          ExecError::message_only("Name the file to print, such as 'norvane print Content/notes.txt'."));
    auto paths = resolve({*c.path});
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    co_return co_await print(frame_, std::move(paths->front()), c);
  }
  async::Task<Answer> operator()(const cli::Unlock& c) const {
    if (!c.force)
      co_return std::unexpected(ExecError::needs_force(
          "Unlocking takes the files from whoever has them checked out, and they can no longer submit their "
          "changes; pass -f to unlock them."));
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    auto op = ops::rollback::unlock(*frame_.ws, std::move(*paths), c.force);
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(error_from_operation(reply.error()));
    co_return std::move(*reply);
  }
  async::Task<Answer> operator()(const cli::Checkout& c) const {
    auto paths = co_await resolve_checked(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    auto op = ops::checkout::checkout(*frame_.ws, std::move(*paths));
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  async::Task<Answer> operator()(const cli::Revert& c) const {
    auto paths = co_await resolve_checked(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    auto op = ops::revert::revert(*frame_.ws, std::move(*paths), c.force);
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  async::Task<Answer> operator()(const cli::Pull& c) const {
    auto paths = co_await resolve_checked(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    auto op = ops::pull::pull(*frame_.ws, std::move(*paths), c.force);
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  async::Task<Answer> operator()(const cli::Submit& c) const {
    if (!c.message || store::trim_space(*c.message).empty())
      co_return std::unexpected(ExecError::message_only(
          "A submit needs a description of what changed; pass -m \"...\" or --message-from FILE."));
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    Paths selection = *paths;
    if (!paths->empty() && !c.release.empty()) {
      auto release = resolve(c.release);
      if (!release) co_return std::unexpected(std::move(release.error()));
      selection.insert(selection.end(), release->begin(), release->end());
    }
    if (auto checked = co_await check_named_paths(frame_, *paths); !checked)
      co_return std::unexpected(std::move(checked.error()));
    auto op = ops::submit::submit(*frame_.ws, std::move(*paths), std::move(selection), *c.message);
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  async::Task<Answer> operator()(const cli::Add& c) const {
    auto paths = co_await resolve_checked(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    auto op = ops::add::add(*frame_.ws, std::move(*paths));
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  async::Task<Answer> operator()(const cli::Delete& c) const {
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    if (auto top = top_refused(c.paths, *paths)) co_return std::unexpected(std::move(*top));
    auto op = ops::delete_::delete_paths(*frame_.ws, std::move(*paths));
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  // Without --split the last path is where the others go.
  async::Task<Answer> operator()(const cli::Move& c) const {
    auto paths = resolve(c.paths);
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    if (c.split) {
      if (paths->front().empty())
        co_return std::unexpected(ExecError::with_code(
            kRefused,
            fmt::format("{} isn't a move Norvane has recorded, so there's nothing to split.", c.paths.front())));
      auto op = ops::moves::split(*frame_.ws, std::move(paths->front()));
      auto result = co_await std::move(op);
      co_return answer_of(std::move(result));
    }
    std::string target = std::move(paths->back());
    paths->pop_back();
    // A move onto itself answers as such, and one with no target says what a move needs.
    const bool onto_itself = paths->size() == 1 && paths->front() == target;
    if (!onto_itself && !target.empty())
      if (auto top = top_refused(c.paths, *paths)) co_return std::unexpected(std::move(*top));
    auto op = ops::moves::move_paths(*frame_.ws, std::move(*paths), std::move(target), c.recorded);
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }
  async::Task<Answer> operator()(const cli::Rollback& c) const {
    auto paths = resolve({c.path});
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    if (auto top = top_refused({c.path}, *paths)) co_return std::unexpected(std::move(*top));
    auto op = ops::rollback::rollback(*frame_.ws, std::move(paths->front()), c.revision, c.force);
    auto result = co_await std::move(op);
    co_return answer_of(std::move(result));
  }

 private:
  const Frame& frame_;
};

template <class T>
constexpr bool kIsFileCommand =
    std::is_same_v<T, cli::Status> || std::is_same_v<T, cli::Log> || std::is_same_v<T, cli::Print> ||
    std::is_same_v<T, cli::Locks> || std::is_same_v<T, cli::Checkout> || std::is_same_v<T, cli::Add> ||
    std::is_same_v<T, cli::Delete> || std::is_same_v<T, cli::Move> || std::is_same_v<T, cli::Revert> ||
    std::is_same_v<T, cli::Submit> || std::is_same_v<T, cli::Pull> || std::is_same_v<T, cli::Rollback> ||
    std::is_same_v<T, cli::Unlock>;

}  // namespace

ExecError error_from_workspace(const workspace::WorkspaceError& error) {
  return std::visit(Overload{
                        [](const norvane::session::SessionError& e) { return error_from_client(e); },
                        [](const http::ClientError& e) { return error_from_client(e); },
                        [&](const auto&) { return ExecError::with_code(kRefused, error.text()); },
                    },
                    error.v);
}

namespace {

// The named paths the project, the server's list as cached and the disk don't know, in the order named,
// after a refresh of just those paths' states.
async::Task<std::expected<Paths, ExecError>> unknown_paths(const Frame& frame, const Paths& paths) {
  std::shared_ptr<const workspace::StatesSnapshot> snapshot;
  {
    auto guard = co_await workspace::lock_state(*frame.ws);
    auto refreshed = co_await workspace::refresh_states(*frame.ws, *guard, scan::PathSet(paths.begin(), paths.end()),
                                                        frame.listed.get());
    if (!refreshed) co_return std::unexpected(error_from_workspace(refreshed.error()));
    snapshot = std::move(*refreshed);
  }
  Paths unknown;
  for (const auto& path : paths)
    if (!known(*snapshot, fs::path(frame.entry.root), path)) unknown.push_back(path);
  co_return unknown;
}

}  // namespace

async::Task<std::expected<void, ExecError>> check_named_paths(const Frame& frame, const Paths& paths,
                                                              bool server_current) {
  if (paths.empty() || frame.ctx.cli.json) co_return std::expected<void, ExecError>{};
  auto unknown = co_await unknown_paths(frame, paths);
  if (!unknown) co_return std::unexpected(std::move(unknown.error()));
  // The server's list is the one cached when the server was last heard from, which may be before
  // someone else submitted the file named: it is brought up to date once before a path is refused.
  // When the server can't be reached, the refusal is the cached list's.
  if (!unknown->empty() && !server_current)
    if (auto tree = co_await frame.ws->server_view->server_tree(); tree) {
      unknown = co_await unknown_paths(frame, *unknown);
      if (!unknown) co_return std::unexpected(std::move(unknown.error()));
    }
  if (unknown->empty()) co_return std::expected<void, ExecError>{};
  if (unknown->size() == 1)
    co_return std::unexpected(ExecError::with_code(
        kRefused, fmt::format("There's no {} in this project, on the server or on disk.", unknown->front())));
  co_return std::unexpected(ExecError::with_code(
      kRefused, fmt::format("These aren't in this project, on the server or on disk: {}.", fmt::join(*unknown, ", "))));
}

async::Task<Answer> run(const CommandContext& ctx) {
  const bool ours = std::visit([]<class T>(const T&) { return kIsFileCommand<T>; }, ctx.cli.command.value);
  if (!ours) co_return std::unexpected(ExecError::with_code(kRefused, std::string(kInternalFault)));
  auto entry = load_registry(ctx);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!ctx.state->open_workspace) {
    if (auto ready = co_await session_for(ctx, entry->origin, entry->handle); !ready)
      co_return std::unexpected(std::move(ready.error()));
    co_return std::unexpected(ExecError::with_code(kRefused, std::string(kInternalFault)));
  }
  // The workspace's tables are read while the session is made sure of (a sign-in is a round trip to
  // the server); a session that fails still comes first. The opening starts first: it hands its reads
  // to the blocking pool at once, while the session's start (making the server's client) runs here.
  // A status, whose first step is a whole refresh and which writes nothing, has the folders listed
  // while the tables are read; the command claims them at once and hands them to its refresh, and they
  // go with the command however it ends.
  using namespace boost::asio::experimental::awaitable_operators;
  const bool status = std::holds_alternative<cli::Status>(ctx.cli.command.value);
  // The opening's threads are all started here, before the session's start loads the HTTP library: a
  // library's load holds the system loader's lock throughout, and every thread's start waits for it.
  scan::KeptThreads::shared().keep_free(local_db::threads_an_opening_takes(status));
  auto opening = ctx.state->open_workspace(*entry, status);
  auto session = session_for(ctx, entry->origin, entry->handle);
  auto both = co_await (std::move(opening) && std::move(session));
  auto& [ws, ready] = both;
  // Claimed before anything can end the command, so that they go with it.
  std::shared_ptr<scan::ListingsAhead> listed = status && ws ? (*ws)->listings_ahead.exchange(nullptr) : nullptr;
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (!ws) co_return std::unexpected(error_from_store(ws.error()));
  const Frame frame{ctx, std::move(*entry), std::move(*ws), std::move(listed)};
  const Body body(frame);
  const auto run_body = [&] {
    return std::visit(
        [&]<class T>(const T& c) -> async::Task<Answer> {
          if constexpr (kIsFileCommand<T>) {
            return body(c);
          } else {
            return [](Answer a) -> async::Task<Answer> {
              co_return a;
            }(std::unexpected(ExecError::with_code(kRefused, std::string(kInternalFault))));
          }
        },
        ctx.cli.command.value);
  };
  auto answer = co_await run_body();
  // The session held was ended by the server and nothing remembered could resume it: the refused call
  // let it go, and the password the command carries signs it in again. The command is run once more,
  // as the user would run it: every body starts again from what the workspace and the server hold.
  // A rollback's, an unlock's and a revert's failure stands: the server makes their change (the
  // revision, the released locks) before the refresh that follows it, which may be the refused call,
  // and run again they would make a second revision, or answer that there was nothing to unlock or
  // revert.
  const auto& command = ctx.cli.command.value;
  const bool changes_then_refreshes = std::holds_alternative<cli::Rollback>(command) ||
                                      std::holds_alternative<cli::Unlock>(command) ||
                                      std::holds_alternative<cli::Revert>(command);
  if (!answer && answer.error().code == kNotSignedIn && !changes_then_refreshes && env_value(ctx, "NORVANE_PASSWORD")) {
    if (auto again = co_await session_for(ctx, frame.entry.origin, frame.entry.handle); !again)
      co_return std::unexpected(std::move(again.error()));
    answer = co_await run_body();
  }
  co_return answer;
}

}  // namespace norvane::exec::files
