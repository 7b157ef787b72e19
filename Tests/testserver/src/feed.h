// The change feed of one project: events with strictly increasing seq, under an epoch.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testserver {

struct FeedEvent {
  std::int64_t seq = 0;
  std::string kind;
  nlohmann::json payload = nlohmann::json::object();  // keys at the top level of the event
};

struct FeedPage {
  bool snapshot = false;
  std::vector<FeedEvent> events;
  std::int64_t cursor = 0;
};

class Feed {
 public:
  inline static constexpr std::size_t kPageSize = 1000;

  std::int64_t append(std::string kind, nlohmann::json payload);
  FeedPage page(std::int64_t after, const std::optional<std::string>& epoch, std::size_t limit = kPageSize) const;
  std::int64_t head() const { return head_; }
  const std::string& epoch() const { return epoch_; }
  // A new generation (a restored server): old positions answer with the snapshot.
  void reset(std::string epoch);
  // Forget events up to and including `seq`; older positions answer with the snapshot.
  void drop_through(std::int64_t seq);
  // Every event, for saving; restore() takes them back.
  const std::vector<FeedEvent>& events() const { return events_; }
  void restore(std::string epoch, std::int64_t head, std::int64_t dropped, std::vector<FeedEvent> events);
  std::int64_t dropped_through() const { return dropped_; }

 private:
  std::string epoch_ = "e1";
  std::int64_t head_ = 0;
  std::int64_t dropped_ = 0;
  std::vector<FeedEvent> events_;
};

nlohmann::json to_json(const FeedEvent& e);

}  // namespace testserver
