/*
 * Words the answers of `revert`, `submit` and `pull`. Each layout gathers paths from lists in the
 * JSON, turns them into optional sections and joins those that have something to say. A section
 * names a lone file within its sentence, and counts and lists several. A path can appear in more
 * than one list, so `revert_lines` merges its outcomes into one line and `submit` removes refused
 * paths from those submitted.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "render/layouts.h"
#include "render/read.h"
#include "render/render.h"

namespace norvane::render {
namespace {

// Gives no section when the list is empty, so callers can pass the result on unchecked.
std::optional<std::string> read_only_failed(const json::Value& data) {
  return counted_block(read::texts(data, "readOnlyFailed"), "Couldn't make {} read-only again.",
                       "Couldn't make {} read-only again:", "file");
}

}  // namespace

Texts revert_lines(const json::Value& data) {
  static constexpr std::pair<std::string_view, std::string_view> outcomes[] = {
      {"reverted", "your changes thrown away"},   {"discarded", "your changes thrown away"},
      {"restored", "no longer marked to delete"}, {"unmarkedAdd", "no longer marked to add; the file is kept"},
      {"released", "checkout released"},
  };
  // Ordered by the path's bytes.
  std::map<std::string, Texts> labels;
  // The order of the table sets the order of a path's labels: a file in both "reverted" and
  // "released" reads "your changes thrown away, checkout released". A path listed twice gets its
  // label twice.
  for (const auto& [key, label] : outcomes) {
    for (std::string& path : read::texts(data, key)) labels[std::move(path)].emplace_back(label);
  }
  // Filed under the place the file was moved from by the revert, with its restored place in the
  // label.
  for (const json::Value& record : read::records(data, "movedBack")) {
    labels[read::text(record, "to")].push_back("moved back to " + read::text(record, "from"));
  }
  Texts lines;
  for (const auto& [path, path_labels] : labels) lines.push_back(path + ": " + join(path_labels, ", "));
  return lines;
}

namespace layout {

std::string revert(const json::Value& data) {
  return join_sections({
      counted_block(revert_lines(data), "Reverted {}.", "Reverted {}:", "file"),
      counted_block(read::texts(data, "skipped"), "Kept your changes to {}; pass -f to throw them away.",
                    "Kept your changes to {}; pass -f to throw them away:", "file"),
      read_only_failed(data),
  });
}

std::string submit(const json::Value& data) {
  // Collected first, because the list of submitted files is filtered against it.
  std::vector<std::pair<std::string, std::string>> refusals;
  for (const json::Value& conflict : read::records(data, "conflicts")) {
    refusals.emplace_back(read::text(conflict, "path"), read::text(conflict, "reason"));
  }
  Texts items;
  for (std::string& path : read::texts(data, "submitted")) {
    const bool refused =
        std::any_of(refusals.begin(), refusals.end(), [&](const auto& refusal) { return refusal.first == path; });
    // A path in both lists counts as refused, so the text never calls the same file submitted and
    // not submitted.
    if (!refused) items.push_back(std::move(path));
  }
  // Deleted folders count as files in the total: two files and the folder Old make "3 files".
  for (const std::string& folder : read::texts(data, "submittedFolders")) items.push_back(folder + "/ (deleted)");

  // Kept as JSON, so 7 stays 7, a text keeps its quotes and a missing revision shows as null.
  const std::string revision = json_text(read::value(data, "revision"));
  std::string submitted;
  if (items.empty()) {
    submitted = fmt::format("Submitted revision {}.", revision);
  } else if (items.size() == 1) {
    submitted = fmt::format("Submitted {} as revision {}.", items[0], revision);
  } else {
    submitted = fmt::format("Submitted {} as revision {}:\n{}", count_noun(items.size(), "file"), revision,
                            indented_list(items));
  }

  Texts not_submitted, stale;
  for (const auto& [path, reason] : refusals) {
    // The reason must equal `stale_refusal` exactly. Those paths share one summary with advice on
    // getting the newer version; other refusals are listed with their own reasons.
    if (reason == stale_refusal)
      stale.push_back(path);
    else
      not_submitted.push_back(fmt::format("  {}: {}", path, reason));
  }
  std::optional<std::string> refused, outdated;
  if (!not_submitted.empty()) refused = "Not submitted:\n" + render::join(not_submitted, "\n");
  if (!stale.empty()) outdated = outdated_summary(stale);
  return join_sections({submitted, refused, outdated, read_only_failed(data)});
}

std::string pull(const json::Value& data) {
  const Texts pulled = read::texts(data, "pulled");
  const Texts skipped = read::texts(data, "skippedCheckedOut");
  // Both lists must be empty: with only skipped files, there are newer versions that weren't
  // pulled.
  if (pulled.empty() && skipped.empty()) return "Nothing to pull: everything is up to date.";
  std::optional<std::string> kept;
  if (!skipped.empty()) {
    kept = fmt::format("Didn't pull {}, as you have {} checked out. {}", render::join(skipped, ", "),
                       skipped.size() == 1 ? "it" : "them", outdated_summary(skipped));
  }
  return join_sections({counted_block(pulled, "Pulled {}.", "Pulled {}:", "file"), kept});
}

}  // namespace layout
}  // namespace norvane::render
