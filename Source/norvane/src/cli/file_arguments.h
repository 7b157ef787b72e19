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
// Unicode white space, without blank and "#" lines.
std::vector<std::string> listed_lines(std::string_view text);

// The usable lines of a list file: trimmed of Unicode white space, without blank and "#" lines.
std::expected<std::vector<std::string>, std::string> read_list_file(std::string_view name,
                                                                    const std::filesystem::path& cwd);

// Completes `cli` from the files its options name; the text of the first refusal, or nothing.
std::optional<std::string> load_file_arguments(Cli& cli, const std::filesystem::path& cwd);

}  // namespace norvane::cli
