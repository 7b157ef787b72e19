/*
 * Keeps events in order of seq and answers a reader with those after its position, or with the
 * snapshot flag when that position can't be continued. append takes each number from head_, while
 * reset and drop_through raise dropped_, which page compares with the reader's position.
 */
#include "feed.h"

#include <algorithm>

namespace testserver {

std::int64_t Feed::append(std::string kind, nlohmann::json payload) {
  events_.push_back({++head_, std::move(kind), std::move(payload)});
  return head_;
}

FeedPage Feed::page(std::int64_t after, const std::optional<std::string>& epoch, std::size_t limit) const {
  FeedPage p;
  p.cursor = head_;
  if ((epoch && *epoch != epoch_) || after > head_ || (dropped_ > 0 && after < dropped_)) {
    p.snapshot = true;
    return p;
  }
  auto it = std::upper_bound(events_.begin(), events_.end(), after,
                             [](std::int64_t a, const FeedEvent& e) { return a < e.seq; });
  for (; it != events_.end() && p.events.size() < limit; ++it) p.events.push_back(*it);
  // With events 1 to 5, after = 2 and limit = 2, the page holds 3 and 4 and the cursor goes back
  // from 5 to 4, so the next call starts at 5.
  if (it != events_.end()) p.cursor = p.events.back().seq;
  return p;
}

void Feed::reset(std::string epoch) {
  epoch_ = std::move(epoch);
  dropped_ = head_;
  events_.clear();
}

void Feed::drop_through(std::int64_t seq) {
  // Capped at head_ so that future events don't count as dropped, and never lowered: dropped 4,
  // head 9 and seq 20 give 9.
  dropped_ = std::max(dropped_, std::min(seq, head_));
  std::erase_if(events_, [&](const FeedEvent& e) { return e.seq <= dropped_; });
}

void Feed::restore(std::string epoch, std::int64_t head, std::int64_t dropped, std::vector<FeedEvent> events) {
  epoch_ = std::move(epoch);
  head_ = head;
  dropped_ = dropped;
  events_ = std::move(events);
}

nlohmann::json to_json(const FeedEvent& e) {
  nlohmann::json j = {{"seq", e.seq}, {"kind", e.kind}};
  for (auto& [k, v] : e.payload.items())
    if (k != "seq" && k != "kind") j[k] = v;
  return j;
}

}  // namespace testserver
