#include "transfer/session.h"

namespace norvane::transfer {

std::string project_path(const ProjectSession& session, std::string_view suffix) {
  return "/api/projects/" + session.project + std::string(suffix);
}

std::string current_token(const ProjectSession& session) {
  if (session.renewal) {
    std::lock_guard lock(session.renewal->cell->m);
    if (session.renewal->cell->latest) return *session.renewal->cell->latest;
  }
  return session.token;
}

FileProgress::~FileProgress() {
  finish(std::string(token_.is_set() ? kTransferCancelled : kTransferInterrupted));
}

void FileProgress::finish(std::optional<std::string> error) {
  if (!sink_) return;
  {
    std::lock_guard lock(m_);
    if (std::exchange(finished_, true)) return;
  }
  sink_->finish(id_, std::move(error));
}

void FileProgress::report(std::uint64_t bytes) {
  if (!sink_) return;
  std::lock_guard lock(m_);
  auto now = async::clock().now();
  if (bytes < size_ && last_ && now - *last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  sink_->progress(id_, bytes);
}

std::unique_ptr<FileProgress> start_file_progress(const ProjectSession& session, std::string_view kind,
                                                  std::string_view path, std::uint64_t size,
                                                  const CancelToken& parent) {
  if (!session.progress) return std::make_unique<FileProgress>(parent);
  auto started = session.progress->begin(kind, path, size, parent);
  return std::make_unique<FileProgress>(session.progress, std::move(started.token), started.id, size);
}

}  // namespace norvane::transfer
