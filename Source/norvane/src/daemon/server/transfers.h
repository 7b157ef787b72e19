// The table of the transfers running in the service: source of the `transfer` events and of the
// answers to `transfers` and `cancel`, and the progress sink of every workspace the engine opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/messages/reply.h"
#include "json.h"
#include "transfer/session.h"

namespace norvane::daemon::server {

using TransferId = std::uint64_t;

enum class TransferKind : std::uint8_t { Download, Upload };

// What only builds carry: held apart, as the files of a pull or push never have them.
struct TransferExtras {
  std::optional<std::string> build;  // a download's build; "upload" for a build upload
  std::optional<std::string> upload;
  std::optional<std::string> to;
};

struct TransferEntry {
  std::string path;
  std::unique_ptr<TransferExtras> extras;
  transfer::CancelToken cancel;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  TransferKind kind = TransferKind::Download;
  bool backup = false;
};

class FileBatch;

class TransferRegistry final : public transfer::ProgressSink {
 public:
  using Report = std::function<void(messages::Event)>;
  TransferRegistry(Report events, TransferId first_id);
  ~TransferRegistry() override;

  Started begin(std::string_view kind, std::string_view path, std::uint64_t total,
                const transfer::CancelToken& parent) override;
  // The files of one pull or push: one id each, in order, kept as one flat record; the files' tokens
  // are members of one cancellation group. `file` is asked again while each file runs.
  std::unique_ptr<transfer::FileTransfers> begin_files(std::string_view kind, std::size_t count,
                                                       const std::function<transfer::FileRef(std::size_t)>& file,
                                                       const transfer::CancelToken& parent) override;
  Started begin_backup(std::string_view kind, std::string_view path, std::uint64_t total);
  Started begin_build(std::string_view kind, std::string_view path, std::uint64_t total, std::string build,
                      std::optional<std::string> upload, std::optional<std::string> to);
  // False, changing nothing, when another transfer carries the upload id already.
  bool set_upload(TransferId id, const std::string& upload);
  // Reports while below the total; the last report comes from finish.
  void progress(TransferId id, std::uint64_t bytes) override;
  // Removes the entry and sends its last report, with the error when it failed or was cancelled.
  void finish(TransferId id, std::optional<std::string> error) override;
  void finish_ok(TransferId id) { finish(id, std::nullopt); }

  // {"active":[…]} in id order.
  json::Value list() const;
  // False when the text is not an id or no transfer has it.
  bool cancel(std::string_view id_text);
  bool is_busy(const std::optional<std::string>& build, const std::optional<std::string>& upload) const;
  // Stops the transfers holding that upload id; a build upload still waiting for its id is left alone.
  void cancel_upload(const std::string& upload);
  // Stops every transfer (the service is shutting down).
  void cancel_all();
  std::size_t size() const;

 private:
  friend class FileBatch;
  void send(messages::event::Transfer report) const;
  void drop_batch(TransferId first);
  Report events_;
  std::atomic<TransferId> next_id_;
  mutable std::mutex m_;
  std::map<TransferId, TransferEntry> entries_;
  // By first id; each holds a run of ids no other transfer has.
  std::map<TransferId, std::shared_ptr<FileBatch>> batches_;
};

// The first id is the wall-clock time in milliseconds since 1970 times 1000 (1 before 1970).
std::shared_ptr<TransferRegistry> new_transfer_registry(TransferRegistry::Report events);
TransferId first_transfer_id(std::int64_t unix_ms);

// Ends a transfer on every path out of its owner: with the error set on it, or with `fallback` when it
// goes without one being set.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<TransferRegistry> registry, TransferId id) : registry_(std::move(registry)), id_(id) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard();
  void finish(std::optional<std::string> error);
  TransferId id() const { return id_; }

 private:
  std::shared_ptr<TransferRegistry> registry_;
  TransferId id_;
  bool finished_ = false;
};

}  // namespace norvane::daemon::server
