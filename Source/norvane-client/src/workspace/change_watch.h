// What a file watcher knows of a workspace's folder: a count of the reports it has passed on (changes
// and doubts alike) while it watches. A whole refresh keeps the count it started at; a later whole
// refresh that finds the count where it was, the watch up throughout and nothing left unread by the
// watcher, may answer the earlier scan without looking at the folder again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace norvane::workspace {

class ChangeWatch {
 public:
  // Whether every change the system has reported so far has been passed on.
  using Settled = std::function<bool()>;

  // The count for a scan about to start; none while the folder isn't watched.
  std::optional<std::uint64_t> mark() const {
    std::lock_guard lock(m_);
    if (!watching_) return std::nullopt;
    return count_;
  }
  // Whether nothing was reported since `mark` was taken, the watch holding throughout.
  bool unchanged_since(std::optional<std::uint64_t> mark) const {
    Settled settled;
    {
      std::lock_guard lock(m_);
      if (!mark || !watching_ || *mark != count_) return false;
      settled = settled_;
    }
    // Settled first, then the count again: a report passed on in between moves the count.
    if (settled && !settled()) return false;
    std::lock_guard lock(m_);
    return watching_ && *mark == count_;
  }
  // The folder is watched from now on.
  void started(Settled settled) {
    std::lock_guard lock(m_);
    ++count_;
    watching_ = true;
    settled_ = std::move(settled);
  }
  // A change or a doubt: anything may differ from what was scanned before.
  void changed() {
    std::lock_guard lock(m_);
    ++count_;
  }
  void stopped() {
    std::lock_guard lock(m_);
    ++count_;
    watching_ = false;
    settled_ = nullptr;
  }

 private:
  mutable std::mutex m_;
  bool watching_ = false;
  std::uint64_t count_ = 0;
  Settled settled_;
};

}  // namespace norvane::workspace
