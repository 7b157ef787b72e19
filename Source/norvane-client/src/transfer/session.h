// What every transfer of one project carries: the connection, the token (and its renewal), the progress
// sink; the per-file progress handle; and the signed-in typed requests of the project.
#pragma once

#include "api.h"
#include "async.h"
#include "http.h"
#include "transfer/cancel.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::transfer {

// The transfers of many files begun together, each known by its index. Called from any thread. Each
// file's reports go at most every 250 ms (the first and the final one always); each ends once, with
// `finish` or, when it goes without one, as cancelled or stopped part-way.
class FileTransfers {
 public:
  virtual ~FileTransfers() = default;
  // Set when the file alone is cancelled, or the parent is.
  virtual bool cancelled(std::size_t i) const = 0;
  // A token set when `cancelled(i)` becomes true; copies are only worth holding while work for it runs.
  virtual CancelToken token(std::size_t i) = 0;
  virtual void report(std::size_t i, std::uint64_t bytes) = 0;
  // No error is success. Later calls change nothing.
  virtual void finish(std::size_t i, std::optional<std::string> error) = 0;
};

struct FileRef {
  std::string_view path;
  std::uint64_t size = 0;
};

// Reports the transfers of files. Called from any thread. Every begun transfer is ended once, with the
// reason when it failed or was cancelled.
class ProgressSink : public std::enable_shared_from_this<ProgressSink> {
 public:
  virtual ~ProgressSink() = default;
  struct Started {
    std::uint64_t id = 0;
    CancelToken token;  // a child of the parent given
  };
  virtual Started begin(std::string_view kind, std::string_view path, std::uint64_t size,
                        const CancelToken& parent) = 0;
  virtual void progress(std::uint64_t id, std::uint64_t bytes) = 0;
  virtual void finish(std::uint64_t id, std::optional<std::string> error) = 0;
  // Begins each of `count` files (`file(i)` names the i-th) as `begin` does. A sink may keep `file`
  // and ask it again, from any thread, until the file has ended: what it names stays as it is till
  // then. Without a leaner way of its own, a sink gets one `FileProgress` per file.
  virtual std::unique_ptr<FileTransfers> begin_files(std::string_view kind, std::size_t count,
                                                     const std::function<FileRef(std::size_t)>& file,
                                                     const CancelToken& parent);
};

inline constexpr std::string_view kTransferCancelled = "the transfer was cancelled";
inline constexpr std::string_view kTransferInterrupted = "the transfer stopped before it was done";

// Given the bearer token the server refused, a new one or nothing.
using TokenRenewer = std::function<async::Task<std::optional<std::string>>(std::string refused)>;

struct Renewal {
  TokenRenewer renew;
  struct Cell {
    std::mutex m;
    std::optional<std::string> latest;
  };
  std::shared_ptr<Cell> cell = std::make_shared<Cell>();
};

struct ProjectSession {
  http::ServerClient server;
  std::string token;
  std::string project;
  std::shared_ptr<ProgressSink> progress;
  std::optional<Renewal> renewal;
};

std::string project_path(const ProjectSession& session, std::string_view suffix);
std::string current_token(const ProjectSession& session);

template <class T>
using ClientResult = std::expected<T, http::ClientError>;

// Sends one typed request with the session's current token; on 401, renews once and sends it again.
// `send` is (server, token) -> api::Call<T>.
template <class T, class Send>
async::Task<ClientResult<T>> post_authed(const ProjectSession& session, Send send) {
  std::string token = current_token(session);
  auto first = co_await send(session.server, token);
  if (first || !session.renewal) co_return first;
  const auto* server = first.error().server();
  if (!server || server->status != 401) co_return first;
  auto renewed = co_await session.renewal->renew(token);
  if (!renewed) co_return first;
  {
    std::lock_guard lock(session.renewal->cell->m);
    session.renewal->cell->latest = *renewed;
  }
  co_return co_await send(session.server, *renewed);
}

// A file's progress is reported at most this often (its first and final reports always).
inline constexpr std::chrono::milliseconds kReportInterval{250};

// One file's progress, reported at most every kReportInterval. It ends its transfer once: with
// `finish`, or when it goes without one (cancelled, or stopped part-way).
class FileProgress {
 public:
  FileProgress() = default;
  FileProgress(std::shared_ptr<ProgressSink> sink, CancelToken token, std::uint64_t id, std::uint64_t size)
      : sink_(std::move(sink)), token_(std::move(token)), id_(id), size_(size) {}
  explicit FileProgress(CancelToken token) : token_(std::move(token)) {}
  FileProgress(FileProgress&&) = delete;
  ~FileProgress();

  void report(std::uint64_t bytes);
  // Ends the transfer: no error is success. Later calls change nothing.
  void finish(std::optional<std::string> error);
  const CancelToken& token() const { return token_; }

 private:
  std::shared_ptr<ProgressSink> sink_;
  CancelToken token_;
  std::uint64_t id_ = 0;
  std::uint64_t size_ = 0;
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool finished_ = false;
};

}  // namespace norvane::transfer
