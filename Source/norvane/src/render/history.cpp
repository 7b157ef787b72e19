/*
 * Lays out the answers about revisions and holders: the log of the project or of single paths,
 * printed or saved file content, the list of locks, and the result of a rollback. Log and locks
 * turn each record into a row and leave the alignment to column_table and label_table, with a
 * fixed sentence when there are no rows. The command is consulted along with the data where the
 * JSON doesn't tell what the user asked for.
 */
#include <fmt/format.h>

#include "render/layouts.h"
#include "render/read.h"
#include "render/render.h"

namespace norvane::render::layout {
namespace {

std::string path_history(const std::string& path, const json::Value& records) {
  std::vector<Texts> rows;
  // The empty key reads the value itself as the list. A value that isn't a list gives no rows, and
  // so the "no history" sentence.
  for (const json::Value& record : read::records(records, "")) {
    rows.push_back({json_text(read::value(record, "revision")), format_time(read::text(record, "date")),
                    read::text(record, "author"), describe_change(record),
                    description_summary(read::value(record, "description"))});
  }
  if (rows.empty()) return fmt::format("{} has no history on the server.", path);
  Texts lines;
  const std::string table = column_table(rows);
  // The table is built whole, since its widths depend on all rows, and then split again to indent
  // each line. The last line has no line break after it, so the loop adds it before it stops.
  for (std::string_view rest = table;;) {
    const std::size_t newline = rest.find('\n');
    lines.push_back("  " + std::string(rest.substr(0, newline)));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return fmt::format("{}:\n{}", path, render::join(lines, "\n"));
}

}  // namespace

std::string log(const cli::Log& command, const json::Value& data) {
  // The command decides which shape of answer is expected. If "histories" is missing or isn't an
  // object, the result is empty.
  if (!command.paths.empty()) {
    Texts blocks;
    const json::Value* histories = read::member(data, "histories");
    if (histories != nullptr && histories->if_object() != nullptr) {
      // The object keeps its keys in byte order.
      for (const auto& [path, records] : *histories->if_object()) {
        // The top of the project is the empty path ('log .' typed there).
        blocks.push_back(path_history(path.empty() ? "The top of the project" : terminal_safe(path), records));
      }
    }
    return render::join(blocks, "\n\n");
  }
  std::vector<Texts> rows;
  for (const json::Value& record : read::records(data, "revisions")) {
    rows.push_back({json_text(read::value(record, "number")), format_time(read::text(record, "date")),
                    read::text(record, "author"), count_noun(read::count(record, "changes"), "change"),
                    description_summary(read::value(record, "description"))});
  }
  if (rows.empty()) return "This project has no revisions yet.";
  return column_table(rows);
}

std::string print(const json::Value& data) {
  // The file's own bytes, as the user asked for them.
  const json::Value* text = read::member(data, "text");
  // Passed on without terminal_safe and without an added line break, so the output matches the
  // content. A "text" string, even an empty one, rules out the "Saved" sentence.
  if (text != nullptr && text->is_string()) return *text->if_string();
  // A null or missing revision simply leaves out the "at revision" part.
  const auto revision = read::opt_count(data, "revision");
  return fmt::format("Saved {}{} to {} ({}).", read::text(data, "path"),
                     revision ? fmt::format(" at revision {}", *revision) : std::string(), read::text(data, "out"),
                     count_noun(read::count(data, "bytes"), "byte"));
}

std::string locks(const cli::Locks& command, const json::Value& data) {
  std::vector<LabelRow> rows;
  for (const json::Value& lock : read::records(data, "")) {
    rows.push_back({read::text(lock, "path"),
                    fmt::format("{} on {}", read::text(lock, "holder"), read::text(lock, "deviceName"))});
  }
  if (rows.empty()) {
    // With paths given, the sentence speaks only of those files, since others may still be checked
    // out.
    return command.paths.empty() ? "Nobody has any files checked out." : "Nobody has those files checked out.";
  }
  return label_table(rows, "");
}

std::string rollback(const cli::Rollback& command, const json::Value& data) {
  // The path and the old revision come from the command, and only the new revision from the
  // answer.
  return fmt::format("Rolled back {} to its content at revision {}, as new revision {}.", command.path,
                     command.revision, json_text(read::value(data, "revision")));
}

}  // namespace norvane::render::layout
