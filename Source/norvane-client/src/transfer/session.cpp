/*
 * Builds project paths, picks the token a request should carry, and passes each file's progress
 * and end on to a sink. A FileProgress reports until it is finished, and its destructor supplies
 * an ending if nobody else did. begin_files opens one such handle per file and wraps them in a
 * list addressed by index.
 */
#include "transfer/session.h"

#include <vector>

namespace norvane::transfer {

std::string project_path(const ProjectSession& session, std::string_view suffix) {
  return "/api/projects/" + session.project + std::string(suffix);
}

std::string current_token(const ProjectSession& session) {
  if (session.renewal) {
    std::lock_guard lock(session.renewal->cell->m);
    // The renewed token is copied out under the cell's lock; until there is one, the session's own
    // token serves.
    if (session.renewal->cell->latest) return *session.renewal->cell->latest;
  }
  return session.token;
}

FileProgress::~FileProgress() {
  // Does nothing after an explicit finish, since the first ending wins.
  finish(std::string(token_.is_set() ? kTransferCancelled : kTransferInterrupted));
}

void FileProgress::finish(std::optional<std::string> error) {
  if (!sink_) return;
  {
    std::lock_guard lock(m_);
    if (std::exchange(finished_, true)) return;
  }
  // Called after the lock is released, so the sink is not run while m_ is held.
  sink_->finish(id_, std::move(error));
}

void FileProgress::report(std::uint64_t bytes) {
  if (!sink_) return;
  std::lock_guard lock(m_);
  auto now = async::clock().now();
  // The first report and any that reaches the full size pass whatever the interval; an empty
  // file's reports therefore all pass.
  if (bytes < size_ && last_ && now - *last_ < kReportInterval) return;
  last_ = now;
  sink_->progress(id_, bytes);
}

namespace {
// One handle per file, for sinks with no leaner way.
class FileProgressList final : public FileTransfers {
 public:
  explicit FileProgressList(std::vector<std::unique_ptr<FileProgress>> files) : files_(std::move(files)) {}
  bool cancelled(std::size_t i) const override { return files_[i]->token().is_set(); }
  CancelToken token(std::size_t i) override { return files_[i]->token(); }
  void report(std::size_t i, std::uint64_t bytes) override { files_[i]->report(bytes); }
  void finish(std::size_t i, std::optional<std::string> error) override { files_[i]->finish(std::move(error)); }

 private:
  std::vector<std::unique_ptr<FileProgress>> files_;
};
}  // namespace

std::unique_ptr<FileTransfers> ProgressSink::begin_files(std::string_view kind, std::size_t count,
                                                         const std::function<FileRef(std::size_t)>& file,
                                                         const CancelToken& parent) {
  // The sink must already be owned by a shared_ptr, or this throws bad_weak_ptr.
  auto self = shared_from_this();
  std::vector<std::unique_ptr<FileProgress>> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const FileRef f = file(i);
    auto started = begin(kind, f.path, f.size, parent);
    files.push_back(std::make_unique<FileProgress>(self, std::move(started.token), started.id, f.size));
  }
  return std::make_unique<FileProgressList>(std::move(files));
}

}  // namespace norvane::transfer
