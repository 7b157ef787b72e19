/*
 * Builds the text of the status answer from its JSON: a table with one row per file, then a blank
 * line and the advice. The layout function pairs each path with its phrase, lets the shared table
 * helper pad them, and hands the same list to the hint builder, which walks it again to see which
 * advice applies. Without entries the answer is one sentence and no table. Phrases and hints each
 * match the status words themselves, so a new status has to be considered in both.
 */
#include <fmt/format.h>

#include "render/layouts.h"
#include "render/read.h"
#include "render/render.h"
#include "render/stale_edit.h"

namespace norvane::render {
namespace {

const json::Value& detail_of(const json::Value& entry) {
  return read::value(entry, "detail");
}

// The revision is written as JSON text, so 12 reads as 12 and a null or missing one as null
// instead of failing.
std::string newer_revision(const json::Value& detail) {
  return fmt::format("revision {} is newer on the server", json_text(read::value(detail, "headRevision")));
}

// Zero gives no notice at all, which lets both callers simply test the result.
std::optional<std::string> not_here_notice(std::uint64_t not_here) {
  if (not_here == 0) return std::nullopt;
  const bool one = not_here == 1;
  return fmt::format("{} on the server {} in this folder yet; run 'norvane pull' to get {}.",
                     count_noun(not_here, "file"), one ? "isn't" : "aren't", one ? "it" : "them");
}

}  // namespace

std::string describe_status(const json::Value& entry) {
  const json::Value* status_value = read::member(entry, "status");
  if (status_value == nullptr || !status_value->is_string()) return "";
  const std::string& status = *status_value->if_string();
  const json::Value& detail = detail_of(entry);
  if (status == "modified") return "edited, not checked out";
  if (status == "outdated") {
    if (read::is_true(detail, "withChanges")) return "edited, but " + newer_revision(detail);
    return "out of date: " + newer_revision(detail);
  }
  if (status == "notAdded") return "new, not added";
  if (status == "movedHere") {
    std::string phrase = "moved from " + read::text(detail, "from");
    if (const auto blocked_by = read::opt_text(detail, "blockedBy")) {
      phrase += fmt::format(", but {} has it checked out", *blocked_by);
    }
    return phrase;
  }
  if (status == "movedAway") return "moved to " + read::text(detail, "to");
  if (status == "namingIssue") return "can't be submitted: " + read::text(detail, "reason");
  if (status == "markedForAdd") return "to add";
  if (status == "lockedByOther") return "checked out by " + read::text_or(detail, "holder", "someone");
  if (status == "checkedOutByMe") {
    // Presence decides here, by the same rule as in is_stale_edit, so the phrase and the stale
    // advice agree on a null revision.
    const bool head = read::member(detail, "headRevision") != nullptr;
    const std::string edited = read::is_true(detail, "modified") ? "checked out, edited" : "checked out";
    return head ? edited + ", but " + newer_revision(detail) : edited;
  }
  if (status == "markedForDelete") return "to delete";
  if (status == "lockedByMeElsewhere") {
    return "checked out by you on " + read::text_or(detail, "deviceName", "another device");
  }
  // A status this code doesn't know is shown as it came, so it has to be cleaned of control
  // characters here.
  return terminal_safe(status);
}

Texts status_hints(const json::Value& files, std::uint64_t not_here) {
  Texts hints;
  if (auto notice = not_here_notice(not_here)) hints.push_back(std::move(*notice));
  // Flags rather than direct pushes: ten edited files still give one line, and the order of the
  // advice doesn't depend on the order of the files.
  bool not_added = false, modified = false, pull = false;
  Texts stale_paths, stale_arguments;
  for (const json::Value& entry : read::records(files, "")) {
    const std::string status = read::text(entry, "status");
    not_added = not_added || status == "notAdded";
    modified = modified || status == "modified";
    // Outdated files with changes are left out, since they get the stale advice below instead of a
    // plain pull.
    pull = pull || (status == "outdated" && !read::is_true(detail_of(entry), "withChanges"));
    if (is_stale_edit(entry)) {
      const std::string path = read::text(entry, "path");
      // The command in the advice repeats the path as the user typed it when the entry has that;
      // otherwise the path is quoted for the shell. The sentence itself names the plain path, so
      // the two lists must grow together.
      stale_arguments.push_back(read::opt_text(entry, "typed").value_or(quote_word(path)));
      stale_paths.push_back(path);
    }
  }
  if (not_added) hints.push_back("Run 'norvane add' to add the new files.");
  if (modified) hints.push_back("Run 'norvane checkout' to check out the files you've edited.");
  if (pull) hints.push_back("Run 'norvane pull' to get the newer versions.");
  if (!stale_paths.empty()) hints.push_back(outdated_message(stale_paths, stale_arguments));
  return hints;
}

namespace layout {

std::string status(const cli::Status& command, const json::Value& data) {
  const json::Value& files = read::value(data, "files");
  const std::uint64_t not_here = read::count(data, "notHere");
  const auto& entries = read::records(files, "");
  if (entries.empty()) {
    // An empty list can still come with files that exist only on the server, so that notice takes
    // precedence over the up-to-date sentence.
    if (auto notice = not_here_notice(not_here)) return *notice;
    return command.paths.empty() ? "Nothing to report: everything is up to date."
                                 : "Nothing to report: these are up to date.";
  }
  std::vector<LabelRow> rows;
  for (const json::Value& entry : entries) rows.push_back({read::text(entry, "path"), describe_status(entry)});
  const std::string table = label_table(rows, "");
  const Texts hints = status_hints(files, not_here);
  if (hints.empty()) return table;
  return table + "\n\n" + render::join(hints, "\n");
}

}  // namespace layout
}  // namespace norvane::render
