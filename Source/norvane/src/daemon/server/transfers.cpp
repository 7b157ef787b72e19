/*
 * Keeps the running transfers and reports their progress as events. A single transfer is an entry
 * under its id; the files of one pull or push share a batch that holds a run of ids and is found
 * by the first. Both draw from one counter, so their ids do not overlap, which listing and
 * cancelling by id rely on. Progress may come many times, but only the first finish counts, and
 * later calls for that file or transfer do nothing. Events are sent with the mutexes released.
 * Where both mutexes are held, the registry's is taken before the batch's.
 */
#include "daemon/server/transfers.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "async.h"

namespace norvane::daemon::server {

TransferRegistry::TransferRegistry(Report events, TransferId first_id)
    : events_(std::move(events)), next_id_(first_id) {}

// Leaves room for 1000 ids per millisecond of clock time, so a service started later begins above
// the ids of an earlier one unless the clock was set back or that pace was exceeded. For example,
// 5 ms gives 5000; a clock at or before the epoch gives 1.
TransferId first_transfer_id(std::int64_t unix_ms) {
  return unix_ms <= 0 ? 1 : static_cast<TransferId>(unix_ms) * 1000;
}

std::shared_ptr<TransferRegistry> new_transfer_registry(TransferRegistry::Report events) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::make_shared<TransferRegistry>(std::move(events), first_transfer_id(ms));
}

namespace {

std::string_view kind_text(TransferKind kind) {
  return kind == TransferKind::Upload ? "upload" : "download";
}

// Everything but the exact text upload counts as a download.
TransferKind kind_of(std::string_view text) {
  return text == "upload" ? TransferKind::Upload : TransferKind::Download;
}

json::Value text_or_null(const std::optional<std::string>& t) {
  if (!t) return json::Value(nullptr);
  return json::Value(*t);
}

json::Value listed(TransferId id, TransferKind kind, std::string_view path, std::uint64_t bytes, std::uint64_t total,
                   bool backup, const TransferExtras* extras) {
  // With an lvalue of the same type on both sides, the conditionals below pick an optional without
  // copying it.
  static const std::optional<std::string> none;
  json::Value::Object o;
  // Written as decimal text, the form that cancel() parses back.
  o.emplace("id", json::Value(std::to_string(id)));
  o.emplace("kind", json::Value(std::string(kind_text(kind))));
  o.emplace("path", json::Value(std::string(path)));
  o.emplace("bytes", json::Value(bytes));
  o.emplace("total", json::Value(total));
  o.emplace("backup", json::Value(backup));
  o.emplace("build", text_or_null(extras ? extras->build : none));
  o.emplace("upload", text_or_null(extras ? extras->upload : none));
  o.emplace("to", text_or_null(extras ? extras->to : none));
  return json::Value(std::move(o));
}

// A file's last report time when it has none yet, and once it has ended.
constexpr std::int64_t kNoReport = INT64_MIN;
constexpr std::int64_t kEnded = INT64_MIN + 1;

}  // namespace

// The files of one pull or push in one record: a row per file (its bytes and last report), the
// caller's names of the files (their paths and sizes stay the caller's), and one cancellation group
// whose members are the files' tokens. A file's id is the first id plus its index.
class FileBatch {
 public:
  FileBatch(TransferRegistry& owner, TransferId first, TransferKind kind, std::size_t count,
            std::function<transfer::FileRef(std::size_t)> file, transfer::CancelToken::Group tokens)
      : owner_(owner),
        first_(first),
        kind_(kind),
        file_(std::move(file)),
        tokens_(std::move(tokens)),
        rows_(count, Row{0, kNoReport}),
        live_(count) {}

  TransferId first() const { return first_; }
  std::size_t count() const { return rows_.size(); }

  bool cancelled(std::size_t i) const { return tokens_.member(i).is_set(); }
  transfer::CancelToken token(std::size_t i) const { return tokens_.member(i); }

  void report(std::size_t i, std::uint64_t bytes) {
    std::optional<messages::event::Transfer> event;
    {
      const std::int64_t now = async::clock().now().time_since_epoch().count();
      // Converted to the clock's own ticks, because the rows store raw counts.
      const std::int64_t quarter =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(transfer::kReportInterval).count();
      std::lock_guard lock(m_);
      auto& row = rows_[i];
      if (row.last == kEnded) return;
      const std::uint64_t total = file_(i).size;
      // The first report and one that reaches the total pass at once; any other within the
      // interval is dropped, its bytes included. The kNoReport test has to come before the
      // subtraction, which would overflow with INT64_MIN.
      if (bytes < total && row.last != kNoReport && now - row.last < quarter) return;
      row.last = now;
      row.bytes = bytes;
      // Reaching the total stores the bytes but sends nothing: the closing event comes from
      // finish().
      if (bytes < total) event = report_of(i, false, std::nullopt);
    }
    if (event) owner_.send(std::move(*event));
  }

  void finish(std::size_t i, std::optional<std::string> error) {
    std::optional<messages::event::Transfer> event;
    bool last = false;
    {
      std::lock_guard lock(m_);
      auto& row = rows_[i];
      if (row.last == kEnded) return;
      row.last = kEnded;
      // Marking the row and counting down happen under one lock, so each file is counted once and
      // a single caller sees zero. Of three files, whichever finishes third drops the batch.
      last = --live_ == 0;
      event = report_of(i, true, std::move(error));
    }
    owner_.send(std::move(*event));
    // Called with the batch's mutex free, because drop_batch() takes the registry's, and list()
    // holds that one while it locks a batch. The handle's own pointer keeps this object alive past
    // the erase.
    if (last) owner_.drop_batch(first_);
  }

  // Ends every file not ended yet: as cancelled when it was, else as stopped part-way.
  void finish_rest() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // finish() locks the mutex itself, so the check has a scope of its own. A file that ends
      // between the two steps is left alone by the check in finish().
      bool live = false;
      {
        std::lock_guard lock(m_);
        live = rows_[i].last != kEnded;
      }
      if (live) finish(i, std::string(cancelled(i) ? transfer::kTransferCancelled : transfer::kTransferInterrupted));
    }
  }

  bool cancel(std::size_t i) {
    {
      std::lock_guard lock(m_);
      if (rows_[i].last == kEnded) return false;
    }
    // The row stays live and listed; it ends only when finish() is called for it.
    tokens_.member(i).cancel();
    return true;
  }

  void cancel_all() { tokens_.whole().cancel(); }

  void list_into(json::Value::Array& active) const {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].last != kEnded) {
        const auto f = file_(i);
        active.push_back(listed(first_ + i, kind_, f.path, rows_[i].bytes, f.size, false, nullptr));
      }
  }

  std::size_t live() const {
    std::lock_guard lock(m_);
    return live_;
  }

 private:
  struct Row {
    std::uint64_t bytes;
    std::int64_t last;  // the clock's count at the last report, or kNoReport, or kEnded
  };

  messages::event::Transfer report_of(std::size_t i, bool done, std::optional<std::string> error) const {
    const auto f = file_(i);
    return {first_ + i,
            std::string(kind_text(kind_)),
            std::string(f.path),
            rows_[i].bytes,
            f.size,
            done,
            std::move(error),
            false,
            std::nullopt,
            std::nullopt};
  }

  TransferRegistry& owner_;
  const TransferId first_;
  const TransferKind kind_;
  // Reads the caller's own list of files, so it is called only for a row that is live or just
  // ending. Once the handle is gone every row has ended, and the batch no longer touches that
  // list, even if it is still being listed.
  const std::function<transfer::FileRef(std::size_t)> file_;
  transfer::CancelToken::Group tokens_;
  mutable std::mutex m_;
  std::vector<Row> rows_;
  std::size_t live_ = 0;
};

namespace {

// The pull's or push's side of a batch: ends what it leaves unended.
class BatchHandle final : public transfer::FileTransfers {
 public:
  BatchHandle(std::shared_ptr<TransferRegistry> registry, std::shared_ptr<FileBatch> batch)
      : registry_(std::move(registry)), batch_(std::move(batch)) {}
  ~BatchHandle() override { batch_->finish_rest(); }
  bool cancelled(std::size_t i) const override { return batch_->cancelled(i); }
  transfer::CancelToken token(std::size_t i) override { return batch_->token(i); }
  void report(std::size_t i, std::uint64_t bytes) override { batch_->report(i, bytes); }
  void finish(std::size_t i, std::optional<std::string> error) override { batch_->finish(i, std::move(error)); }

 private:
  // Keeps the registry alive for the batch, which holds it by plain reference and calls it when
  // the destructor ends the remaining files.
  std::shared_ptr<TransferRegistry> registry_;
  std::shared_ptr<FileBatch> batch_;
};

}  // namespace

TransferRegistry::~TransferRegistry() = default;

transfer::ProgressSink::Started TransferRegistry::begin(std::string_view kind, std::string_view path,
                                                        std::uint64_t total, const transfer::CancelToken& parent) {
  const TransferId id = next_id_.fetch_add(1);
  auto token = parent.child();
  TransferEntry entry;
  entry.path = std::string(path);
  entry.kind = kind_of(kind);
  entry.cancel = token;
  entry.total = total;
  std::lock_guard lock(m_);
  entries_.emplace(id, std::move(entry));
  return {id, std::move(token)};
}

std::unique_ptr<transfer::FileTransfers> TransferRegistry::begin_files(
    std::string_view kind, std::size_t count, const std::function<transfer::FileRef(std::size_t)>& file,
    const transfer::CancelToken& parent) {
  // Reserves the whole run in one step: with the counter at 5000, three files get 5000 to 5002 and
  // the next transfer 5003.
  const TransferId first = next_id_.fetch_add(count);
  auto batch = std::make_shared<FileBatch>(*this, first, kind_of(kind), count, file, parent.group(count));
  // An empty batch has no file whose finish would drop it, and since it uses up no id, the next
  // batch could start at the same key.
  if (count > 0) {
    std::lock_guard lock(m_);
    batches_.emplace(first, batch);
  }
  // The registry has to be owned by a shared pointer, as new_transfer_registry() makes it;
  // otherwise shared_from_this() throws.
  return std::make_unique<BatchHandle>(std::static_pointer_cast<TransferRegistry>(shared_from_this()),
                                       std::move(batch));
}

void TransferRegistry::send(messages::event::Transfer report) const {
  // Without a receiver the reports are dropped, while the bookkeeping goes on as usual.
  if (events_) events_(std::move(report));
}

void TransferRegistry::drop_batch(TransferId first) {
  std::lock_guard lock(m_);
  batches_.erase(first);
}

transfer::ProgressSink::Started TransferRegistry::begin_backup(std::string_view kind, std::string_view path,
                                                               std::uint64_t total) {
  auto started = begin(kind, path, total, transfer::CancelToken());
  std::lock_guard lock(m_);
  // begin() has released the mutex by now, so the entry is looked up again and may already be
  // gone.
  if (auto it = entries_.find(started.id); it != entries_.end()) it->second.backup = true;
  return started;
}

transfer::ProgressSink::Started TransferRegistry::begin_build(std::string_view kind, std::string_view path,
                                                              std::uint64_t total, std::string build,
                                                              std::optional<std::string> upload,
                                                              std::optional<std::string> to) {
  auto started = begin(kind, path, total, transfer::CancelToken());
  auto extras = std::make_unique<TransferExtras>(TransferExtras{std::move(build), std::move(upload), std::move(to)});
  std::lock_guard lock(m_);
  if (auto it = entries_.find(started.id); it != entries_.end()) it->second.extras = std::move(extras);
  return started;
}

// Gives a transfer its upload unless another one holds the same. Checking and writing share one
// lock, so two transfers can't both claim it. For an id that is no longer listed nothing is
// written and the answer is still true.
bool TransferRegistry::set_upload(TransferId id, const std::string& upload) {
  std::lock_guard lock(m_);
  for (const auto& [other, e] : entries_)
    if (other != id && e.extras && e.extras->upload == upload) return false;
  if (auto it = entries_.find(id); it != entries_.end()) {
    if (!it->second.extras) it->second.extras = std::make_unique<TransferExtras>();
    it->second.extras->upload = upload;
  }
  return true;
}

namespace {
messages::event::Transfer report_of(TransferId id, const TransferEntry& e, bool done,
                                    std::optional<std::string> error) {
  return {id,
          std::string(kind_text(e.kind)),
          e.path,
          e.bytes,
          e.total,
          done,
          std::move(error),
          e.backup,
          e.extras ? e.extras->build : std::nullopt,
          e.extras ? e.extras->to : std::nullopt};
}
}  // namespace

void TransferRegistry::progress(TransferId id, std::uint64_t bytes) {
  std::optional<messages::event::Transfer> report;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.bytes = bytes;
    // As with a batch, reaching the total is stored but left for finish() to report. These reports
    // are not thinned out by time here.
    if (bytes < it->second.total) report = report_of(id, it->second, false, std::nullopt);
  }
  if (report) send(std::move(*report));
}

void TransferRegistry::finish(TransferId id, std::optional<std::string> error) {
  std::optional<TransferEntry> entry;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Taken out of the map under the lock, so the event can be built and sent without it, and a
    // second finish for the id finds nothing.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  send(report_of(id, *entry, true, std::move(error)));
}

json::Value TransferRegistry::list() const {
  json::Value::Array active;
  std::lock_guard lock(m_);
  // Walks entries and batches side by side to list them by id: entries 10 and 14 with a batch of
  // three files from 11 come out as 10, 11, 12, 13, 14, less the files that have ended.
  auto batch = batches_.begin();
  for (const auto& [id, e] : entries_) {
    // A batch's ids are a run of their own: it goes whole before the first entry after it.
    for (; batch != batches_.end() && batch->first < id; ++batch) batch->second->list_into(active);
    active.push_back(listed(id, e.kind, e.path, e.bytes, e.total, e.backup, e.extras.get()));
  }
  for (; batch != batches_.end(); ++batch) batch->second->list_into(active);
  json::Value::Object answer;
  answer.emplace("active", json::Value(std::move(active)));
  return json::Value(std::move(answer));
}

namespace {
std::optional<TransferId> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after one plus sign is taken off, so a lone plus is refused; a second plus fails as a
  // non-digit.
  if (text.empty()) return std::nullopt;
  TransferId value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const TransferId digit = static_cast<TransferId>(c - '0');
    // Tested before multiplying, so the value can't wrap: after 1844674407370955161 the digit 5
    // still fits and gives UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

bool TransferRegistry::cancel(std::string_view id_text) {
  const auto id = parse_id(id_text);
  if (!id) return false;
  std::lock_guard lock(m_);
  if (auto it = entries_.find(*id); it != entries_.end()) {
    it->second.cancel.cancel();
    return true;
  }
  // The only batch that can hold the id is the last one starting at or below it, which is the one
  // before upper_bound. With a batch of three from 5000, the id 5002 is index 2, while 5003 gives
  // 3 and is refused.
  auto batch = batches_.upper_bound(*id);
  if (batch == batches_.begin()) return false;
  --batch;
  const auto& b = *batch->second;
  if (*id - b.first() >= b.count()) return false;
  return batch->second->cancel(static_cast<std::size_t>(*id - b.first()));
}

bool TransferRegistry::is_busy(const std::optional<std::string>& build,
                               const std::optional<std::string>& upload) const {
  std::lock_guard lock(m_);
  for (const auto& [id, e] : entries_) {
    if (!e.extras) continue;
    // A build counts as busy only while it is downloaded. The test for a given build matters
    // because two empty optionals compare equal, so a call without one would match entries that
    // have none.
    if (build && e.kind == TransferKind::Download && e.extras->build == build) return true;
    if (upload && e.extras->upload == upload) return true;
  }
  return false;
}

void TransferRegistry::cancel_upload(const std::string& upload) {
  std::lock_guard lock(m_);
  for (const auto& [id, e] : entries_)
    if (e.extras && e.extras->upload == upload) e.cancel.cancel();
}

void TransferRegistry::cancel_all() {
  std::lock_guard lock(m_);
  // Only the tokens are set: entries and files stay counted in size() until each is finished.
  for (const auto& [id, e] : entries_) e.cancel.cancel();
  for (const auto& [first, batch] : batches_) batch->cancel_all();
}

std::size_t TransferRegistry::size() const {
  std::lock_guard lock(m_);
  std::size_t n = entries_.size();
  // A batch adds its files that have not ended, not its full count.
  for (const auto& [first, batch] : batches_) n += batch->live();
  return n;
}

TransferGuard::~TransferGuard() {
  finish(std::string(transfer::kTransferInterrupted));
}

void TransferGuard::finish(std::optional<std::string> error) {
  // The flag is set even without a registry, and whichever call comes first wins: after an
  // explicit finish the destructor does nothing, without one it reports the transfer as
  // interrupted.
  if (std::exchange(finished_, true) || !registry_) return;
  registry_->finish(id_, std::move(error));
}

}  // namespace norvane::daemon::server
