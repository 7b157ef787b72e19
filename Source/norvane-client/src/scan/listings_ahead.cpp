#include "scan/listings_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/beneath.h"
#include "scan/kept_threads.h"

namespace norvane::scan {

struct ListingsAhead::Shared {
  platform::UniqueFd root;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> waiting;  // folders to list, '/'-separated beneath the root
  std::unordered_map<std::string, std::vector<platform::FolderEntry>> listed;
  std::size_t folders_listed = 0;
  unsigned running = 0;  // threads in `work`
  unsigned busy = 0;     // threads listing a folder
  bool stopped = false;

  // Lists folders until none is left or the listing is stopped. Every subfolder is listed: which are
  // ignored isn't known yet, and the walk lists no folder twice.
  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopped || !waiting.empty() || busy == 0; });
      if (stopped || waiting.empty()) break;
      std::string folder = std::move(waiting.back());
      waiting.pop_back();
      ++busy;
      lock.unlock();
      std::optional<std::vector<platform::FolderEntry>> listing;
      std::vector<std::string> below;
      if (auto fd = platform::open_folder_beneath(root.get(), folder, false)) {
        if (auto entries = platform::list_folder(fd->get(), true)) {
          for (const auto& entry : *entries)
            if (entry.info.kind == platform::EntryKind::Folder)
              below.push_back(folder.empty() ? entry.name : folder + "/" + entry.name);
          listing = std::move(*entries);
        }
      }
      lock.lock();
      --busy;
      if (listing) {
        listed.emplace(std::move(folder), std::move(*listing));
        ++folders_listed;
      }
      for (auto& path : below) waiting.push_back(std::move(path));
      changed.notify_all();
    }
    --running;
    changed.notify_all();
  }
};

std::shared_ptr<ListingsAhead> ListingsAhead::start(const std::string& root, unsigned threads) {
  auto fd = platform::open_root(root);
  if (!fd) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->root = std::move(*fd);
  shared->waiting.emplace_back();  // the root
  std::lock_guard lock(shared->mutex);
  for (unsigned i = 0; i < threads; ++i) {
    if (!KeptThreads::shared().run([shared] { shared->work(); })) break;
    ++shared->running;
  }
  return std::shared_ptr<ListingsAhead>(new ListingsAhead(std::move(shared)));
}

unsigned ListingsAhead::threads_beside_reads() {
  // Half the processors, so that the reads keep theirs; at most 8: on 8 processors a fifth gained
  // nothing, on 16 six and eight each shortened the walk after the reads by about a third.
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
}

ListingsAhead::~ListingsAhead() {
  stop();
}

void ListingsAhead::stop() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopped = true;
  shared_->changed.notify_all();
  shared_->changed.wait(lock, [&] { return shared_->running == 0; });
}

bool ListingsAhead::lists(int root) const {
  return platform::same_folder(shared_->root.get(), root);
}

std::optional<std::vector<platform::FolderEntry>> ListingsAhead::take(const std::string& folder) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->listed.find(folder);
  if (it == shared_->listed.end()) return std::nullopt;
  std::vector<platform::FolderEntry> listing = std::move(it->second);
  shared_->listed.erase(it);
  return listing;
}

std::size_t ListingsAhead::folders_listed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->folders_listed;
}

}  // namespace norvane::scan
