#pragma once
// The options that name files (--paths-from, --message-from, --release-from), read into the parsed
// command after parsing, with the combinations the parser cannot check.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace norvane::cli {

// The whole file as UTF-8 text; the name is resolved against the caller's folder. The error is the
// system's description of the failure.
std::expected<std::string, std::string> read_text_file(std::string_view name, const std::filesystem::path& cwd);

// The listed lines of a text: split at line feeds (a carriage return before one dropped), trimmed of
// Unicode white space, without blank and "#" lines; a leading byte-order mark is dropped.
std::vector<std::string> listed_lines(std::string_view text);

// The usable lines of a list file: trimmed of Unicode white space, without blank and "#" lines.
std::expected<std::vector<std::string>, std::string> read_list_file(std::string_view name,
                                                                    const std::filesystem::path& cwd);

// Completes `cli` from the files its options name; the text of the first refusal, or nothing.
std::optional<std::string> load_file_arguments(Cli& cli, const std::filesystem::path& cwd);

// The command an answer's text is laid out by: the paths a --paths-from file lists count as named paths,
// as they do for the run ("those files", a file's history rather than the project's). Only that file is
// read; when it can't be, the command stays as typed.
Command command_as_run(const Cli& cli, const std::filesystem::path& cwd);

}  // namespace norvane::cli
