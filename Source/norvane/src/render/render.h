#pragma once
// Text answers for people: `render_answer` turns a command's answer data into the text the front prints,
// and the wording and table helpers every layout is written in. Pure: no printing, no files, no failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/workspace.h"
#include "json.h"
#include "ops/explain.h"

namespace norvane::render {

using Texts = std::vector<std::string>;

// The text of a successful answer, without a trailing newline; may be empty.
std::string render_answer(const cli::Command& command, const json::Value& data);

// "1 file", "0 files", "3 buses", "2 crashes".
std::string count_noun(std::uint64_t count, std::string_view noun);

// The word unchanged when plain, else quoted so a shell takes it as typed (shared with the workspace refusals).
using cli::quote_word;

// An RFC 3339 date-time as local "%Y-%m-%d %H:%M"; any other text unchanged. Follows TZ.
std::string format_time(std::string_view text);

// "89 seconds", "2 minutes", "2 hours".
std::string format_duration(std::uint64_t seconds);

// The first line of a trimmed description, or "(no description)".
std::string description_summary(const json::Value& value);

// The change column of a history record: a roll-back, a rename, or the change word.
std::string describe_change(const json::Value& record);

struct LabelRow {
  std::string label, value;
};
// Labels padded to the widest (at most 60 characters), two spaces, the value.
std::string label_table(const std::vector<LabelRow>& rows, std::string_view indent);

// Cells separated by two spaces: the first column right-aligned, later ones left-aligned, the last
// cell of a row never padded.
std::string column_table(const std::vector<Texts>& rows);

// Each text after two spaces, one per line.
std::string indented_list(const Texts& items);

// The present sections joined by single newlines.
std::string join_sections(const std::vector<std::optional<std::string>>& sections);

// Compact JSON of a value, made safe for a terminal.
std::string json_text(const json::Value& value);

// One item: `one` with the item in place of "{}". Several: `many` with the counted noun in place of
// "{}", a newline and the indented items. None: no section.
std::optional<std::string> counted_block(const Texts& items, std::string_view one, std::string_view many,
                                         std::string_view noun);

// The phrase of one status entry ("edited, not checked out", "checked out by @lumo", ...).
std::string describe_status(const json::Value& entry);

// The advice lines under the status table, each at most once.
Texts status_hints(const json::Value& files, std::uint64_t not_here);

// The reason the server gives for a submit of a file someone else submitted a newer version of.
inline constexpr std::string_view stale_refusal = "someone submitted a newer version after you got yours";

// The lines of a revert answer, one per path in byte order: "path: label, label".
Texts revert_lines(const json::Value& data);

// A project path as a user types it, and the advice for files someone else submitted newer versions
// of: the file operations' own texts.
using ops::outdated_message;
using ops::outdated_summary;
using ops::shell_quote_path;

// Text from outside (a server, a file name) that can be written to a terminal: every C0 and C1 control
// character and DEL, and every byte that is not valid UTF-8, becomes U+FFFD.
std::string terminal_safe(std::string_view text);

}  // namespace norvane::render
