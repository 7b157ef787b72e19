// The file operations' texts that need nothing of the workspace: the advice for outdated files, a
// path quoted for a suggested command line, and whether a path was named. The renderers use them too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane::ops {

// "Someone submitted a newer version of {} ..." with the paths and their quoted forms.
std::string outdated_message(const std::vector<std::string>& paths, const std::vector<std::string>& quoted);
// The same with every path quoted by shell_quote_path.
std::string outdated_summary(const std::vector<std::string>& paths);
// "//" + path, in POSIX single quotes (each ' written '\'') unless every character is safe on a
// shell's command line.
std::string shell_quote_path(std::string_view path);
// The paths joined with ", ".
std::string join_paths(const std::vector<std::string>& paths);
// Sorted by bytes, each once.
void sort_unique(std::vector<std::string>& paths);

// ---- named paths ----

// Whether `path` is selected: nothing named, a named project top (""), the path itself, or a folder of it.
bool path_selected(std::string_view path, const std::vector<std::string>& named);

}  // namespace norvane::ops
