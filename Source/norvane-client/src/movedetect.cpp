/*
 * Pairs gone paths with appeared paths in two passes. Pairs with equal content and equal trailing
 * segments vote for a folder rename, and renames with at least two votes are applied, strongest
 * first, to the gone files beneath them. The second pass sees only what the first left over and
 * pairs content that one path on each side has. Until the moves are built, everything is a view
 * into the caller's lists, so those must stay unchanged during the call.
 */
#include "movedetect.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace norvane::movedetect {
namespace {

struct Entry {
  std::string_view path;
  std::string_view hash;
};

std::vector<Entry> with_ids(const std::vector<MoveCandidate>& list) {
  std::vector<Entry> out;
  for (const auto& c : list) {
    if (c.hash) out.push_back({c.path, *c.hash});
  }
  // Makes the result independent of input order; for a path listed twice the smaller hash comes
  // first, and the emplace in detect_moves keeps that one.
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.path, a.hash) < std::tie(b.path, b.hash); });
  return out;
}

// Equal trailing segments of two paths.
std::size_t trailing_segments(std::string_view a, std::string_view b) {
  // For "x/p/a" and "y/p/a" this counts "a" and "p", stops at "x" against "y" and returns 2.
  std::size_t r = 0;
  while (true) {
    const std::size_t sa = a.rfind('/');
    const std::size_t sb = b.rfind('/');
    std::string_view la = sa == std::string_view::npos ? a : a.substr(sa + 1);
    std::string_view lb = sb == std::string_view::npos ? b : b.substr(sb + 1);
    if (la != lb) return r;
    ++r;
    // The segment just counted was the first of one path; going on would compare it again.
    if (sa == std::string_view::npos || sb == std::string_view::npos) return r;
    a = a.substr(0, sa);
    b = b.substr(0, sb);
  }
}

// The path without its last r segments and the "/" before them.
std::string_view strip_segments(std::string_view path, std::size_t r) {
  for (std::size_t i = 0; i < r; ++i) {
    const std::size_t slash = path.rfind('/');
    // An empty result stands for the top folder: "a" without one segment gives "".
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
  }
  return path;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    return std::hash<std::string_view>()(p.first) * 31 + std::hash<std::string_view>()(p.second);
  }
};

}  // namespace

std::vector<DetectedMove> detect_moves(const std::vector<MoveCandidate>& gone_list,
                                       const std::vector<MoveCandidate>& appeared_list) {
  std::vector<DetectedMove> moves;
  if (gone_list.empty()) return moves;
  const auto gone = with_ids(gone_list);
  const auto appeared = with_ids(appeared_list);
  std::unordered_map<std::string_view, std::string_view> appeared_hash;
  for (const auto& a : appeared) appeared_hash.emplace(a.path, a.hash);

  std::unordered_map<std::pair<std::string_view, std::string_view>, std::uint64_t, PairHash> counts;
  for (const auto& g : gone) {
    for (const auto& a : appeared) {
      const std::size_t r = trailing_segments(g.path, a.path);
      if (r == 0 || g.hash != a.hash) continue;
      auto from = strip_segments(g.path, r);
      auto to = strip_segments(a.path, r);
      // The same path on both sides strips to two empty prefixes, which is no rename.
      if (from == to) continue;
      ++counts[{from, to}];
    }
  }
  struct Rename {
    std::string_view from, to;
    std::uint64_t count;
  };
  std::vector<Rename> renames;
  for (const auto& [key, count] : counts) {
    if (count >= 2) renames.push_back({key.first, key.second, count});
  }
  // The map's iteration order is unspecified. Its keys are unique, so count, from and to give a
  // total order.
  std::sort(renames.begin(), renames.end(), [](const Rename& a, const Rename& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::tie(a.from, a.to) < std::tie(b.from, b.to);
  });

  std::unordered_set<std::string_view> paired;
  std::unordered_set<std::string> used;
  for (const auto& rename : renames) {
    for (const auto& g : gone) {
      if (paired.contains(g.path)) continue;
      std::string_view rest = g.path;
      if (!rename.from.empty()) {
        // The size check keeps the index in range, and the "/" keeps "old" from matching
        // "older/a".
        if (!(g.path.size() > rename.from.size() && g.path.starts_with(rename.from) &&
              g.path[rename.from.size()] == '/'))
          continue;
        rest = g.path.substr(rename.from.size() + 1);
      }
      std::string target = rename.to.empty() ? std::string(rest) : std::string(rename.to) + "/" + std::string(rest);
      // Two renames can lead to the same target; the stronger one has taken it.
      if (used.contains(target)) continue;
      auto it = appeared_hash.find(target);
      // Equal content is required even beneath a renamed folder, so an edited file stays unpaired.
      if (it != appeared_hash.end() && it->second == g.hash) {
        moves.push_back({std::string(g.path), target});
        paired.insert(g.path);
        used.insert(std::move(target));
      }
    }
  }

  std::map<std::string_view, std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> by_id;
  for (const auto& g : gone) {
    if (!paired.contains(g.path)) by_id[g.hash].first.push_back(g.path);
  }
  for (const auto& a : appeared) {
    if (!used.contains(std::string(a.path))) by_id[a.hash].second.push_back(a.path);
  }
  for (const auto& [id, sides] : by_id) {
    // With two candidates on either side the content can't tell which belongs together, so none is
    // paired.
    if (sides.first.size() == 1 && sides.second.size() == 1)
      moves.push_back({std::string(sides.first[0]), std::string(sides.second[0])});
  }
  std::sort(moves.begin(), moves.end());
  return moves;
}

}  // namespace norvane::movedetect
