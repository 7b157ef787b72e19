#pragma once
// Which workspace a command works in: the one of the project named with -p, else the one holding the
// caller's folder, else the one of the project chosen with `use`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace norvane::cli {

inline constexpr std::string_view kNotInWorkspace =
    "This folder isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one, or 'norvane use PROJECT' to "
    "choose a project to use from anywhere.";

// The refusal for a -p value that names no linked project.
std::string not_linked_message(std::string_view project);

// A word as a command line can take it: unchanged when plain, else between double quotes, or single
// quotes when it holds a character a shell reads between double quotes.
std::string quote_word(std::string_view word);

// `Registry` is the workspace registry (store::Registry): its `file` holds `workspaces` and `active`,
// and `find_containing` answers the entry whose root holds a path. Answers a copy of the chosen entry.
template <class Registry>
auto select_workspace(const std::optional<std::string>& project, const std::filesystem::path& cwd,
                      const Registry& registry)
    -> std::expected<std::remove_cvref_t<decltype(registry.file.workspaces.front())>, std::string> {
  if (project) {
    // A project's exact name counts before another project's id: ids are made from names, so "Moon" can
    // have the id "moon" beside a project called "moon".
    for (const auto& entry : registry.file.workspaces) {
      if (entry.projectName == *project) return entry;
    }
    for (const auto& entry : registry.file.workspaces) {
      if (entry.projectId == *project) return entry;
    }
    return std::unexpected(not_linked_message(*project));
  }
  if (auto found = registry.find_containing(cwd)) return *found;
  if (const auto& active = registry.file.active) {
    for (const auto& entry : registry.file.workspaces) {
      if (entry.origin == active->origin && entry.projectId == active->projectId) return entry;
    }
  }
  return std::unexpected(std::string(kNotInWorkspace));
}

}  // namespace norvane::cli
