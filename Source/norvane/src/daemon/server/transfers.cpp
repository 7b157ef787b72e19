#include "daemon/server/transfers.h"

#include <chrono>
#include <utility>

namespace norvane::daemon::server {

TransferRegistry::TransferRegistry(Report events, TransferId first_id)
    : events_(std::move(events)), next_id_(first_id) {}

TransferId first_transfer_id(std::int64_t unix_ms) {
  return unix_ms <= 0 ? 1 : static_cast<TransferId>(unix_ms) * 1000;
}

std::shared_ptr<TransferRegistry> new_transfer_registry(TransferRegistry::Report events) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::make_shared<TransferRegistry>(std::move(events), first_transfer_id(ms));
}

transfer::ProgressSink::Started TransferRegistry::begin(std::string_view kind, std::string_view path,
                                                        std::uint64_t total, const transfer::CancelToken& parent) {
  const TransferId id = next_id_.fetch_add(1);
  auto token = parent.child();
  TransferEntry entry;
  entry.path = std::string(path);
  entry.kind = std::string(kind);
  entry.cancel = token;
  entry.total = total;
  std::lock_guard lock(m_);
  entries_.emplace(id, std::move(entry));
  return {id, std::move(token)};
}

transfer::ProgressSink::Started TransferRegistry::begin_backup(std::string_view kind, std::string_view path,
                                                               std::uint64_t total) {
  auto started = begin(kind, path, total, transfer::CancelToken());
  std::lock_guard lock(m_);
  if (auto it = entries_.find(started.id); it != entries_.end()) it->second.backup = true;
  return started;
}

transfer::ProgressSink::Started TransferRegistry::begin_build(std::string_view kind, std::string_view path,
                                                              std::uint64_t total, std::string build,
                                                              std::optional<std::string> upload,
                                                              std::optional<std::string> to) {
  auto started = begin(kind, path, total, transfer::CancelToken());
  std::lock_guard lock(m_);
  if (auto it = entries_.find(started.id); it != entries_.end()) {
    it->second.build = std::move(build);
    it->second.upload = std::move(upload);
    it->second.to = std::move(to);
  }
  return started;
}

bool TransferRegistry::set_upload(TransferId id, const std::string& upload) {
  std::lock_guard lock(m_);
  for (const auto& [other, e] : entries_)
    if (other != id && e.upload == upload) return false;
  if (auto it = entries_.find(id); it != entries_.end()) it->second.upload = upload;
  return true;
}

messages::event::Transfer TransferRegistry::report_of(TransferId id, const TransferEntry& e, bool done,
                                                      std::optional<std::string> error) const {
  return {id, e.kind, e.path, e.bytes, e.total, done, std::move(error), e.backup, e.build, e.to};
}

void TransferRegistry::progress(TransferId id, std::uint64_t bytes) {
  std::optional<messages::event::Transfer> report;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.bytes = bytes;
    if (bytes < it->second.total) report = report_of(id, it->second, false, std::nullopt);
  }
  if (report && events_) events_(std::move(*report));
}

void TransferRegistry::finish(TransferId id, std::optional<std::string> error) {
  std::optional<TransferEntry> entry;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  if (events_) events_(report_of(id, *entry, true, std::move(error)));
}

json::Value TransferRegistry::list() const {
  const auto text_or_null = [](const std::optional<std::string>& t) {
    if (!t) return json::Value(nullptr);
    return json::Value(*t);
  };
  json::Value::Array active;
  std::lock_guard lock(m_);
  for (const auto& [id, e] : entries_) {
    json::Value::Object o;
    o.emplace("id", json::Value(std::to_string(id)));
    o.emplace("kind", json::Value(e.kind));
    o.emplace("path", json::Value(e.path));
    o.emplace("bytes", json::Value(e.bytes));
    o.emplace("total", json::Value(e.total));
    o.emplace("backup", json::Value(e.backup));
    o.emplace("build", text_or_null(e.build));
    o.emplace("upload", text_or_null(e.upload));
    o.emplace("to", text_or_null(e.to));
    active.emplace_back(std::move(o));
  }
  json::Value::Object answer;
  answer.emplace("active", json::Value(std::move(active)));
  return json::Value(std::move(answer));
}

namespace {
std::optional<TransferId> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  TransferId value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const TransferId digit = static_cast<TransferId>(c - '0');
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
  auto it = entries_.find(*id);
  if (it == entries_.end()) return false;
  it->second.cancel.cancel();
  return true;
}

bool TransferRegistry::is_busy(const std::optional<std::string>& build,
                               const std::optional<std::string>& upload) const {
  std::lock_guard lock(m_);
  for (const auto& [id, e] : entries_) {
    if (build && e.kind == "download" && e.build == build) return true;
    if (upload && e.upload == upload) return true;
  }
  return false;
}

void TransferRegistry::cancel_upload(const std::string& upload) {
  std::lock_guard lock(m_);
  for (const auto& [id, e] : entries_)
    if (e.upload == upload) e.cancel.cancel();
}

void TransferRegistry::cancel_all() {
  std::lock_guard lock(m_);
  for (const auto& [id, e] : entries_) e.cancel.cancel();
}

std::size_t TransferRegistry::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

TransferGuard::~TransferGuard() {
  finish(std::string(transfer::kTransferInterrupted));
}

void TransferGuard::finish(std::optional<std::string> error) {
  if (std::exchange(finished_, true) || !registry_) return;
  registry_->finish(id_, std::move(error));
}

}  // namespace norvane::daemon::server
