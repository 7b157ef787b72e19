// The folders of a workspace listed, each entry looked at, ahead of its first whole scan, while what
// that scan needs (the cached ids, the base, the server's list) is still being read. The walk then
// takes each listing from here instead of listing the folder itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"

namespace norvane::scan {

class ListingsAhead {
 public:
  // Starts listing the folders beneath `root` on up to `threads` kept threads; null when the root
  // can't be opened.
  static std::shared_ptr<ListingsAhead> start(const std::string& root, unsigned threads);
  // The number of threads that list ahead beside reads running on the others.
  static unsigned threads_beside_reads();

  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;
  ~ListingsAhead();

  // Starts no further folder and waits for those being listed.
  void stop();
  // Whether the folder listed is the open folder `root`.
  bool lists(int root) const;
  // The listing of `folder` ('/'-separated beneath the root, "" for the root), taken out; none when it
  // wasn't listed or couldn't be.
  std::optional<std::vector<platform::FolderEntry>> take(const std::string& folder);
  // How many folders were listed (taken or not).
  std::size_t folders_listed() const;

  struct Shared;

 private:
  explicit ListingsAhead(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvane::scan
