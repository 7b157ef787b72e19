#pragma once
// One sentence of the program's own for every refusal of the command line, and the suggestions for a
// command word that names no command.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/parser.h"

namespace norvane::cli {

// Words users bring from other tools, and the command each stands for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 27> COMMAND_SYNONYMS = {{
    {"commit", "submit"},  {"checkin", "submit"}, {"push", "submit"},   {"sync", "pull"},     {"update", "pull"},
    {"get", "pull"},       {"fetch", "pull"},     {"edit", "checkout"}, {"lock", "checkout"}, {"open", "checkout"},
    {"rm", "delete"},      {"remove", "delete"},  {"del", "delete"},    {"mv", "move"},       {"history", "log"},
    {"changes", "log"},    {"cat", "print"},      {"show", "print"},    {"undo", "revert"},   {"reset", "revert"},
    {"discard", "revert"}, {"opened", "locks"},   {"info", "whoami"},   {"signin", "login"},  {"signout", "logout"},
    {"clone", "link"},     {"init", "link"},
}};

// The exit code of an answer to a refusal: 2 for a usage error, 0 for a help or version request.
inline int usage_exit_code(const UsageError& error) {
  return error.is_request() ? 0 : 2;
}

// The line the user sees for a refusal; `args` are the arguments after the program name.
std::string render_parse_error(const UsageError& error, const std::vector<std::string>& args);

std::string suggest_command(std::string_view word);

struct CloseCommand {
  std::string name;
  std::size_t distance = 0;
};

// The visible command nearest to the word: at most 2 edits and fewer than the name has characters;
// among equal distances the name first in byte order.
std::optional<CloseCommand> closest_command(const std::vector<CommandDef>& subcommands, std::string_view word);

// A display form as named inside messages: "--limit <N>" gives "--limit", "<PATHS>..." gives "PATHS".
std::string argument_label(std::string_view display);

// Levenshtein distance over Unicode scalar values.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace norvane::cli
