// Pairs files that vanished with files that appeared into moves, by folder renames that several
// files support and by content ids that occur once on each side.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvane::movedetect {

struct MoveCandidate {
  std::string path;
  std::optional<std::string> hash;  // content id; entries without one are never paired
};

struct DetectedMove {
  std::string from;
  std::string to;
  auto operator<=>(const DetectedMove&) const = default;
};

// Sorted by from, then to; each gone and each appeared path in at most one move.
std::vector<DetectedMove> detect_moves(const std::vector<MoveCandidate>& gone,
                                       const std::vector<MoveCandidate>& appeared);

}  // namespace norvane::movedetect
