/*
 * Carries out three workspace requests for the daemon: listing a folder, making a folder and
 * importing sources. Each handler looks up the workspace, hands the disk work to a blocking
 * worker, awaits it, and turns the result into a JSON value or a RequestFailure. Listing needs
 * only the workspace entry, while the two that write go through lookup_open, because they then
 * record the touched paths in the open workspace's state and notify its wake.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "daemon/requests/requests.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "import.h"
#include "names.h"
#include "workspace/workspace.h"

namespace norvane::daemon::requests {
namespace {

namespace fs = std::filesystem;

struct Listed {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
};

// The file clock's epoch depends on the platform, so the time is converted to system time before
// counting. Fractions of a millisecond are cut off: 1.9996 s gives 1999. Times before 1970 come
// out negative, hence the signed type.
std::int64_t milliseconds_since_epoch(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// Runs disk work on the blocking pool; a worker that throws gives its text.
template <class F>
async::Task<std::expected<std::invoke_result_t<F&>, std::string>> on_worker(F fn) {
  using R = std::invoke_result_t<F&>;
  // Catching inside the closure turns a throw into an error value on the worker itself. When fn
  // itself returns an expected, the result is nested: the outer error means it threw, the inner
  // one is its own failure.
  auto work = async::run_blocking([fn = std::move(fn)]() mutable -> std::expected<R, std::string> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("the worker failed"));
    }
  });
  co_return co_await std::move(work);
}

}  // namespace

// Lists one level of a folder, with paths relative to the workspace root. Trailing slashes go
// first, so "docs//" becomes "docs" and an entry "a.txt" is reported as "docs/a.txt"; an empty
// path gives plain "a.txt".
std::expected<json::Value, std::string> list_folder(const std::string& root, std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto folder = import::resolve_workspace_folder(root, path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // symlink_status does not follow a final link, so a link to a directory is refused here too.
  if (!fs::is_directory(fs::symlink_status(*folder, ec))) return std::unexpected(std::string(import::kNotAFolder));
  fs::directory_iterator it(*folder, ec);
  if (ec) return std::unexpected(path + ": " + ec.message());
  std::vector<Listed> files;
  std::vector<std::string> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names go out as JSON strings, which must be valid UTF-8, so other names are left out.
    if (!protocol::names::is_valid_utf8(name)) continue;
    // A separate error code keeps one unreadable entry from ending the loop, which tests ec.
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(status)) continue;
    const std::string relative = path.empty() ? name : path + "/" + name;
    if (fs::is_directory(status)) {
      folders.push_back(relative);
      continue;
    }
    // An entry may vanish during the scan; if its size or time can't be read, it is dropped and
    // the rest still listed.
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back({relative, size, milliseconds_since_epoch(written)});
  }
  // Directory iteration has no set order, so both lists are sorted by byte value to give stable
  // replies.
  std::sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.path < b.path; });
  std::sort(folders.begin(), folders.end());
  json::Value::Array file_list, folder_list;
  for (auto& f : files)
    file_list.push_back(json::Value(json::Value::Object{{"path", json::Value(std::move(f.path))},
                                                        {"size", json::Value(f.size)},
                                                        {"modifiedMs", json::Value(f.modified_ms)}}));
  for (auto& f : folders) folder_list.push_back(json::Value(std::move(f)));
  return json::Value(json::Value::Object{{"files", json::Value(std::move(file_list))},
                                         {"folders", json::Value(std::move(folder_list))}});
}

async::Task<Outcome> list(StatePtr state, messages::op::List request) {
  auto entry = lookup(*state, request.workspace);
  if (!entry) co_return std::unexpected(entry.error());
  // The lambda borrows entry and request from this coroutine's frame, so the work must be awaited
  // before the handler returns.
  auto work = on_worker([&] { return list_folder(entry->root, request.path); });
  auto listed = co_await std::move(work);
  if (!listed) co_return std::unexpected(RequestFailure{listed.error()});
  if (!*listed) co_return std::unexpected(RequestFailure{listed->error()});
  co_return std::move(**listed);
}

async::Task<Outcome> mkdir(StatePtr state, messages::op::Mkdir request) {
  auto opening = lookup_open(state, request.workspace);
  auto open = co_await std::move(opening);
  if (!open) co_return std::unexpected(open.error());
  const std::string root = (*open)->entry.root;
  auto work = on_worker([&] { return import::make_folder(root, request.path); });
  auto made = co_await std::move(work);
  if (!made) co_return std::unexpected(RequestFailure{made.error()});
  if (!*made) co_return std::unexpected(RequestFailure{made->error()});
  // Only a folder that was made successfully gets here; the path is recorded before the wake so
  // that whoever wakes can find it.
  workspace::note_touched_path(*(*open)->state, std::move(**made));
  (*open)->wake.notify();
  co_return json::Value(json::Value::Object{});
}

async::Task<Outcome> import_sources(StatePtr state, messages::op::Import request) {
  auto opening = lookup_open(state, request.workspace);
  auto open = co_await std::move(opening);
  if (!open) co_return std::unexpected(open.error());
  const std::string root = (*open)->entry.root;
  auto work = on_worker(
      [&] { return import::copy_sources(root, request.into, request.sources, request.probe, request.replace); });
  auto copied = co_await std::move(work);
  if (!copied) co_return std::unexpected(RequestFailure{copied.error()});
  // A probe records no paths and wakes nobody, but its reply has the same four fields as a real
  // import.
  if (!request.probe) {
    workspace::note_touched_paths(*(*open)->state, copied->copied);
    (*open)->wake.notify();
  }
  const auto texts = [](const std::vector<std::string>& list) {
    json::Value::Array out;
    for (const auto& t : list) out.push_back(json::Value(t));
    return json::Value(std::move(out));
  };
  json::Value::Array errors;
  // Failures of single paths travel inside a successful reply; only a throw from the worker fails
  // the whole request.
  for (const auto& e : copied->errors)
    errors.push_back(json::Value(json::Value::Object{{"path", json::Value(e.path)}, {"error", json::Value(e.error)}}));
  co_return json::Value(json::Value::Object{{"copied", texts(copied->copied)},
                                            {"collisions", texts(copied->collisions)},
                                            {"skipped", texts(copied->skipped)},
                                            {"errors", json::Value(std::move(errors))}});
}

}  // namespace norvane::daemon::requests
