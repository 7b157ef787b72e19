/*
 * Turns the JSON answers of the checkout, add, delete, move and unlock commands into the text
 * shown to the user. Lists are read from the answer through the read helpers, and most go to
 * counted_block, which yields one sentence for a single item, a counted list for more, and nothing
 * for an empty list. What "nothing" becomes is decided here: add and remove return an empty
 * string, unlock a fixed sentence, and checkout drops that section.
 */
#include <fmt/format.h>

#include "render/layouts.h"
#include "render/read.h"
#include "render/render.h"

namespace norvane::render::layout {

using read::text;

std::string checkout(const json::Value& data) {
  const auto checked_out = counted_block(read::texts(data, "paths"), "Checked out {}.", "Checked out {}:", "file");
  // Conflicts and missing paths share one list, so they are counted together: one of each reads
  // "Couldn't check out 2 files". Each reason has to read well both after "as it's" and after
  // "path: ".
  std::vector<std::pair<std::string, std::string>> refused;
  for (const json::Value& conflict : read::records(data, "conflicts")) {
    refused.emplace_back(text(conflict, "path"), fmt::format("checked out by {} on {}", text(conflict, "username"),
                                                             text(conflict, "deviceName")));
  }
  for (std::string& path : read::texts(data, "missing")) refused.emplace_back(std::move(path), "not on the server");
  std::optional<std::string> refusals;
  if (refused.size() == 1) {
    refusals = fmt::format("Couldn't check out {}, as it's {}.", refused[0].first, refused[0].second);
  } else if (!refused.empty()) {
    Texts lines;
    for (const auto& [path, reason] : refused) lines.push_back(fmt::format("  {}: {}", path, reason));
    refusals = fmt::format("Couldn't check out {}:\n{}", count_noun(refused.size(), "file"), render::join(lines, "\n"));
  }
  std::optional<std::string> outdated;
  if (const Texts paths = read::texts(data, "outdated"); !paths.empty()) outdated = outdated_summary(paths);
  // An absent section takes no line, so an answer with no lists at all gives an empty string.
  return join_sections({checked_out, refusals, outdated});
}

std::string add(const json::Value& data) {
  return counted_block(read::texts(data, "paths"), "Marked {} to add on your next submit.",
                       "Marked {} to add on your next submit:", "file")
      .value_or("");
}

std::string remove(const json::Value& data) {
  Texts items = read::texts(data, "files");
  // The slash tells a folder from a file in the mixed list: "Art" is shown as "Art/".
  for (const std::string& folder : read::texts(data, "folders")) items.push_back(folder + "/");
  return counted_block(items, "Deleted {}; it's deleted on the server when you submit.",
                       "Deleted {}; they're deleted on the server when you submit:", "item")
      .value_or("");
}

std::string move(const cli::Move& command, const json::Value& data) {
  // Has to come before the check for an empty list, since a split answer may carry no moves and
  // would then read as "Nothing to move".
  if (command.split) {
    const std::string to = text(data, "to");
    return fmt::format("{} is no longer a move: {} is marked to delete, and {} to add.", to, text(data, "from"), to);
  }
  Texts lines;
  for (const json::Value& record : read::records(data, "moves")) {
    lines.push_back(fmt::format("{} -> {}", text(record, "from"), text(record, "to")));
  }
  // Other modes, and a missing one, fall through to the "Moved" wording.
  const bool recorded = text(data, "mode") == "recorded";
  if (lines.empty()) return "Nothing to move: it's back where it started.";
  if (lines.size() == 1) {
    if (recorded) return fmt::format("Recorded the move {}.", lines[0]);
    std::string line = lines[0];
    // Only the first arrow is replaced, so a move from "a" to "b -> c" reads "a to b -> c". The
    // search finds a match because the line was built with that arrow.
    line.replace(line.find(" -> "), 4, " to ");
    return fmt::format("Moved {}.", line);
  }
  if (recorded) return fmt::format("Recorded {}:\n{}", count_noun(lines.size(), "move"), indented_list(lines));
  return fmt::format("Moved {}:\n{}", count_noun(lines.size(), "file"), indented_list(lines));
}

std::string unlock(const json::Value& data) {
  return counted_block(read::texts(data, "released"), "Unlocked {}.", "Unlocked {}:", "file")
      .value_or("Nothing to unlock: nobody has those files checked out.");
}

}  // namespace norvane::render::layout
