// The history commands: `log` (the project's revisions, or the history of named files) and `print`
// (one version of a file, shown as text or saved). Both take what they show from the server.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "api.h"
#include "cli/workspace.h"
#include "exec/files.h"
#include "local_db/workspace_state.h"
#include "names.h"
#include "platform/files.h"
#include "session.h"
#include "store/client.h"
#include "store/store.h"
#include "transfer/download.h"
#include "transfer/files.h"
#include "transfer/pull.h"

namespace norvane::exec::files {

namespace {

using Object = json::Value::Object;
namespace fs = std::filesystem;

constexpr std::uint64_t kShowLimit = 16777216;

std::uint64_t clamp(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t most) {
  return std::clamp<std::uint64_t>(given.value_or(fallback), 1, most);
}

api::Account account_of(const Frame& frame) {
  return api::Account{frame.ctx.store(), frame.entry.origin, frame.entry.handle};
}

ExecError failed(std::string text) {
  return ExecError::with_code(kRefused, std::move(text));
}

bool is_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// How a refusal names the file: its project path, or for the top of the project (the empty path) a
// name of its own.
std::string named(const std::string& path) {
  return path.empty() ? "The top of the project" : path;
}

// The content id the file had at revision `r`, from its history (newest first).
async::Task<std::expected<std::string, ExecError>> content_at(const Frame& frame, const std::string& path,
                                                              std::uint64_t r) {
  std::vector<std::string> paths{path};
  auto reply = co_await api::history(account_of(frame), frame.entry.projectId, std::move(paths), 1000);
  if (!reply) co_return std::unexpected(error_from_client(reply.error()));
  auto it = reply->histories.find(path);
  if (it == reply->histories.end() || it->second.empty())
    co_return std::unexpected(failed(fmt::format("{} has no history on the server.", named(path))));
  for (const auto& entry : it->second) {
    if (entry.revision > r) continue;
    if (entry.change == "delete") {
      if (entry.revision != r)
        co_return std::unexpected(failed(fmt::format(
            "{} was deleted at revision {}, so it had no content at revision {}.", path, entry.revision, r)));
      co_return std::unexpected(
          failed(fmt::format("{} was deleted at revision {}; run 'norvane log {}' to see the revisions that have it.",
                             path, r, cli::quote_word(path))));
    }
    if (!entry.hash)
      co_return std::unexpected(failed(fmt::format("The server has no content for {} at revision {}.", path, r)));
    co_return *entry.hash;
  }
  co_return std::unexpected(failed(fmt::format("{} didn't exist yet at revision {}; its first revision is {}.", path, r,
                                               it->second.back().revision)));
}

// The content id of the version the server has now. `typed` is the path as given, which the log it
// points to is run with at the top of the project.
async::Task<std::expected<std::string, ExecError>> content_now(const Frame& frame, const std::string& path,
                                                               const std::string& typed) {
  auto& view = *frame.ws->server_view;
  if (auto tree = co_await view.server_tree(); !tree) co_return std::unexpected(error_from_workspace(tree.error()));
  const auto copy = co_await view.read_view();
  auto it = copy.server_files->find(path);
  if (it == copy.server_files->end())
    co_return std::unexpected(failed(fmt::format("{} isn't on the server; run 'norvane log {}' to see its history.",
                                                 named(path), cli::quote_word(path.empty() ? typed : path))));
  co_return it->second.hash;
}

// Removes the partial file of a save that did not succeed, unless it was there before the save (a pull
// of the same version that was cut short left it, or it is the user's).
class PartialOfSave {
 public:
  explicit PartialOfSave(fs::path partial) : partial_(std::move(partial)) {
    std::error_code ec;
    // Anything but a plain "not there" counts as there: it is never removed.
    was_there_ = fs::symlink_status(partial_, ec).type() != fs::file_type::not_found;
  }
  PartialOfSave(const PartialOfSave&) = delete;
  PartialOfSave& operator=(const PartialOfSave&) = delete;
  ~PartialOfSave() {
    if (!saved_ && !was_there_) (void)platform::remove_file(partial_);
  }
  void saved() { saved_ = true; }

 private:
  fs::path partial_;
  bool was_there_ = true;
  bool saved_ = false;
};

}  // namespace

ExecError print_fetch_error(const transfer::TransferError& error, std::string_view path) {
  using E = transfer::TransferError;
  if (error.is<E::Gone>()) return failed(fmt::format("The server no longer has that version of {}.", path));
  if (const auto* client = std::get_if<E::Client>(&error.v)) return error_from_client(client->error);
  // A stall is the network's; a file too large to show, a disk that refused the file and the like are
  // failures of the command, not of the connection.
  return ExecError::with_code(error.is<E::Stalled>() ? kUnreachable : kRefused, error.text());
}

async::Task<Answer> log(const Frame& frame, Paths paths, std::optional<std::uint64_t> limit) {
  if (paths.empty()) {
    auto reply = co_await api::project_log(account_of(frame), frame.entry.projectId, clamp(limit, 50, 500));
    if (!reply) co_return std::unexpected(error_from_client(reply.error()));
    co_return json::Value(Object{{"revisions", serialize_revision(*reply)}});
  }
  auto reply = co_await api::history(account_of(frame), frame.entry.projectId, paths, clamp(limit, 1000, 1000));
  if (!reply) co_return std::unexpected(error_from_client(reply.error()));
  Object histories;
  for (const auto& path : paths) {
    if (histories.contains(path)) continue;
    json::Value::Array rows;
    if (auto it = reply->histories.find(path); it != reply->histories.end())
      for (const auto& entry : it->second) rows.push_back(serialize_change(entry));
    histories.emplace(path, json::Value(std::move(rows)));
  }
  co_return json::Value(Object{{"histories", json::Value(std::move(histories))}});
}

async::Task<Answer> print(const Frame& frame, std::string path, const cli::Print& command) {
  std::expected<std::string, ExecError> content;
  if (command.hash) {
    if (!is_hash(*command.hash))
      co_return std::unexpected(
          ExecError::message_only("That isn't a content hash; to see an earlier version, pass -r REVISION instead."));
    content = lower(*command.hash);
  } else if (command.revision) {
    content = co_await content_at(frame, path, *command.revision);
  } else {
    content = co_await content_now(frame, path, command.path.value_or(path));
  }
  if (!content) co_return std::unexpected(std::move(content.error()));

  auto session = co_await ops::server_session(*frame.ws);
  if (!session) co_return std::unexpected(error_from_operation(session.error()));
  Object answer{{"path", json::Value(path)}};
  if (command.revision) answer.emplace("revision", json::Value(*command.revision));
  if (!command.out) {
    auto bytes = co_await transfer::fetch_content(*session, *content, kShowLimit);
    if (!bytes) co_return std::unexpected(print_fetch_error(bytes.error(), path));
    std::string text(bytes->begin(), bytes->end());
    if (!protocol::names::is_valid_utf8(text) || text.find('\0') != std::string::npos)
      co_return std::unexpected(
          failed(fmt::format("{} isn't text, so it can't be shown here; pass -o FILE to save it to a file.", path)));
    answer.emplace("bytes", json::Value(text.size()));
    answer.emplace("text", json::Value(std::move(text)));
    co_return json::Value(std::move(answer));
  }

  const fs::path typed(*command.out);
  // A relative FILE needs the caller's folder; without it, it would be written in this process's own.
  if (!typed.is_absolute() && !fs::path(frame.ctx.cwd).is_absolute())
    co_return std::unexpected(failed(fmt::format(
        "The folder you're in can't be read, so {} can't be written from it; name the file with its whole path.",
        *command.out)));
  const fs::path target = typed.is_absolute() ? typed : fs::path(frame.ctx.cwd) / typed;
  // A folder is never replaced by the file, nor is a link to one: the download would rename the file
  // over the link.
  std::error_code looked;
  if (fs::is_directory(target, looked))
    co_return std::unexpected(failed(
        fmt::format("{}: {}", store::path_text(target), std::make_error_code(std::errc::is_a_directory).message())));
  std::vector<std::string> ids{*content};
  auto manifests = co_await transfer::fetch_manifests(*session, std::move(ids));
  if (!manifests) co_return std::unexpected(print_fetch_error(manifests.error(), path));
  auto manifest = manifests->manifests.find(*content);
  if (manifest == manifests->manifests.end())
    co_return std::unexpected(failed(fmt::format("The server no longer has that version of {}.", path)));
  const std::uint64_t size = manifest->second.size;
  const std::string name = target.filename().string();
  // The folder is the user's own path, links and all: the pull opens the folder it is given without
  // following a link, so it gets the folder they lead to.
  std::error_code unresolved;
  fs::path folder = fs::canonical(target.parent_path(), unresolved);
  if (unresolved) folder = target.parent_path();
  // A save that fails (a target that is a folder, a refused download) leaves nothing of it behind.
  PartialOfSave partial(folder / transfer::part_name(name, *content));
  std::vector<transfer::PullFile> files{{path, *content, name, size}};
  auto outcomes = co_await transfer::pull(folder, std::move(files), *session, transfer::CancelToken());
  if (!outcomes.empty() && !outcomes.front().outcome)
    co_return std::unexpected(print_fetch_error(outcomes.front().outcome.error(), path));
  partial.saved();
  answer.emplace("bytes", json::Value(size));
  answer.emplace("out", json::Value(*command.out));
  co_return json::Value(std::move(answer));
}

}  // namespace norvane::exec::files
