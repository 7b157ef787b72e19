// Copying outside files and folders into a workspace folder, and creating folders there. Every
// write inside the workspace goes through folders opened beneath its root, so a link in the
// workspace never leads an import (or a replacing import's removal) outside it.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace norvane::import {

struct ImportError {
  std::string path;
  std::string error;
  bool operator==(const ImportError&) const = default;
};

struct ImportOutcome {
  std::vector<std::string> copied;
  std::vector<std::string> collisions;
  std::vector<std::string> skipped;
  std::vector<ImportError> errors;
  bool operator==(const ImportOutcome&) const = default;
};

inline constexpr std::string_view kNotAFolder = "That isn't a folder in the workspace.";
inline constexpr std::string_view kNoName = "That has no name to copy it under.";

// The folder `into` names inside the workspace (it need not exist). Refused: an absolute or
// backslashed text, "." or ".." segments, and any existing segment that is a link.
std::expected<std::string, std::string> resolve_workspace_folder(const std::string& root, const std::string& into);

ImportOutcome copy_sources(const std::string& root, const std::string& into, const std::vector<std::string>& sources,
                           bool probe, bool replace);

// Creates the folder `path` and its missing parents; gives the topmost folder it created.
std::expected<std::string, std::string> make_folder(const std::string& root, const std::string& path);

}  // namespace norvane::import
