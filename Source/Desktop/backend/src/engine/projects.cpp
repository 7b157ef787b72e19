/*
 * Finds Unreal and Unity projects below a folder and works out each one's name, engine version and
 * installed plug-in. scan_projects walks the tree and hands a recognised folder to unreal_project
 * or unity_project, which fill a DetectedProject from the files inside. Details that are missing
 * or unreadable stay unset, and the project is still reported. An Unreal association that is not a
 * version goes through the caller's resolver to an engine folder, whose build file gives the
 * version.
 */
#include "engine/projects.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "engine/files.h"
#include "names.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

namespace {

// Compared exactly, case included: "Library" is skipped while "library" is scanned. The array's
// length has to follow the list.
constexpr std::array<std::string_view, 10> kSkippedFolders = {
    "obj", "Temp", "Logs", "Saved", "Build", "Library", "node_modules", "Intermediate", "DerivedDataCache", "Binaries"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An optional "+" then one or more digits, fitting in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value can't overflow however long the text is.
    // 4294967295 passes and 4294967296 does not.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A JSON integer that is not negative and fits in 32 bits.
std::optional<std::uint32_t> json_u32(const json::Value* v) {
  if (v == nullptr || v->if_u64() == nullptr || *v->if_u64() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v->if_u64());
}

const std::string* json_string(const json::Value* v) {
  return v == nullptr ? nullptr : v->if_string();
}

// symlink_status looks at the entry itself, so a link to a file is not a plain file. This agrees
// with list_folder, which reports links as links.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Tells "5.4" from a build identifier. Text such as "5" or "." passes too, so the caller also
// needs parse_major_minor to succeed.
bool plain_version_text(std::string_view trimmed) {
  return !trimmed.empty() &&
         std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return is_digit(c) || c == '.'; });
}

std::optional<InstalledPlugin> unreal_plugin(const fs::path& project) {
  // Depth 3 reaches Plugins/a/b/c/NorvaneIntegration.uplugin but nothing deeper.
  auto descriptor = find_file_below(project / "Plugins", "NorvaneIntegration.uplugin", 3);
  if (!descriptor) return std::nullopt;
  auto value = read_json(*descriptor);
  if (!value || !value->is_object()) return std::nullopt;
  // Without a usable release the plug-in counts as not installed, whereas a missing engine version
  // merely leaves that field unset.
  auto release = json_u32(value->find("Version"));
  if (!release) return std::nullopt;
  InstalledPlugin plugin{descriptor->parent_path(), *release, std::nullopt};
  if (const std::string* engine = json_string(value->find("EngineVersion")))
    plugin.engine_version = parse_major_minor(*engine);
  return plugin;
}

DetectedProject unreal_project(const fs::path& folder, const fs::path& project_file, const BuildResolver& resolve) {
  DetectedProject p;
  p.kind = EngineKind::Unreal;
  p.root = folder;
  const std::string stem = project_file.stem().string();
  if (protocol::names::is_valid_utf8(stem)) p.name = stem;

  std::string association;
  if (auto value = read_json(project_file); value && value->is_object()) {
    if (const std::string* text = json_string(value->find("EngineAssociation"))) association = *text;
  }
  const std::string_view trimmed = trim(association);
  // "5.4" is taken as the version directly. "5" has no minor part, so it goes to the resolver like
  // an identifier. If the resolver finds nothing, the version stays unset and the parent folders
  // are not searched.
  if (plain_version_text(trimmed) && parse_major_minor(trimmed)) {
    p.version = parse_major_minor(trimmed);
  } else if (!trimmed.empty()) {
    if (auto engine_dir = resolve ? resolve(association) : std::nullopt) p.version = read_build_version(*engine_dir);
  } else {
    // The project sits inside the engine it belongs to.
    for (fs::path at = folder;; at = at.parent_path()) {
      // For /src/UE/Games/Foo this tries Foo, then Games, then UE, where
      // Engine/Build/Build.version would be found.
      if (auto version = read_build_version(at)) {
        p.version = version;
        break;
      }
      // The root is its own parent, and a relative path runs out to an empty one; without both
      // tests the loop would not end.
      if (at == at.parent_path() || at.empty()) break;
    }
  }
  p.installed = unreal_plugin(folder);
  return p;
}

DetectedProject unity_project(const fs::path& folder) {
  DetectedProject p;
  p.kind = EngineKind::Unity;
  p.root = folder;
  // The folder's own name, also when the folder was given with a trailing separator or ".".
  std::string name;
  // The last real segment wins: "/work/Game/" and "/work/Game/." both give "Game", where
  // filename() would give an empty name or ".".
  for (const fs::path& part : folder.relative_path())
    if (!part.empty() && part != ".") name = part.string();
  if (protocol::names::is_valid_utf8(name)) p.name = name;
  if (auto text = read_text(folder / "ProjectSettings" / "ProjectVersion.txt"))
    p.version = read_unity_editor_version(*text);

  const fs::path package = folder / "Packages" / "com.velstrom.norvane";
  if (auto value = read_json(package / "package.json"); value && value->is_object()) {
    if (const std::string* version = json_string(value->find("version"))) {
      const std::string_view text = *version;
      // The release is the part before the first dot, so "2.0.0" gives 2. With no dot the whole
      // text is read.
      if (auto release = parse_u32(text.substr(0, text.find('.'))))
        p.installed = InstalledPlugin{package, *release, std::nullopt};
    }
  }
  return p;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text made only of spaces
// becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final line feed starts no
// further line. A carriage return is dropped only before a line feed. The views point into the
// text passed in.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// "2021.3.5f1" gives 2021 and 3, and "5.4-x" gives 5 and 4. The major part must be a whole number,
// while the minor part ends at its first non-digit and needs at least one digit. Either one beyond
// 32 bits gives none.
std::optional<MajorMinor> parse_major_minor(std::string_view text) {
  text = trim(text);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = parse_u32(text.substr(0, dot));
  if (!major) return std::nullopt;
  std::string_view second = text.substr(dot + 1);
  second = second.substr(0, second.find('.'));
  std::size_t digits = 0;
  while (digits < second.size() && is_digit(second[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t minor = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    minor = minor * 10 + static_cast<std::uint64_t>(second[i] - '0');
    if (minor > UINT32_MAX) return std::nullopt;
  }
  return MajorMinor{*major, static_cast<std::uint32_t>(minor)};
}

std::optional<MajorMinor> read_unity_editor_version(std::string_view text) {
  constexpr std::string_view key = "m_EditorVersion:";
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    // The first line with the key settles the answer, even when its version can't be parsed.
    if (line.starts_with(key)) return parse_major_minor(line.substr(key.size()));
  }
  return std::nullopt;
}

std::optional<MajorMinor> read_build_version(const fs::path& engine_dir) {
  auto value = read_json(engine_dir / "Engine" / "Build" / "Build.version");
  if (!value || !value->is_object()) return std::nullopt;
  auto major = json_u32(value->find("MajorVersion"));
  auto minor = json_u32(value->find("MinorVersion"));
  if (!major || !minor) return std::nullopt;
  return MajorMinor{*major, *minor};
}

// The first matching key in [Installations] decides, and an empty folder there means none. Since
// the line is split at its first '=', the folder itself may contain one.
std::optional<fs::path> registered_engine_dir_in(const fs::path& config_home, const std::string& build_id) {
  auto text = read_text(config_home / "Epic" / "UnrealEngine" / "Install.ini");
  if (!text) return std::nullopt;
  bool in_section = false;
  for (std::string_view line : split_lines(*text)) {
    line = trim(line);
    // Any other header ends the section, so the same key elsewhere in the file is not taken.
    if (line.starts_with('[')) {
      in_section = line == "[Installations]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_section || equals == std::string_view::npos) continue;
    if (trim(line.substr(0, equals)) != build_id) continue;
    const std::string_view folder = trim(line.substr(equals + 1));
    if (folder.empty()) return std::nullopt;
    return fs::path(std::string(folder));
  }
  return std::nullopt;
}

std::optional<fs::path> registered_engine_dir(const std::string& build_id) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An absolute XDG_CONFIG_HOME is the only place looked in, even if it has no Install.ini. A
  // relative or empty one is ignored in favour of .config under HOME.
  if (xdg != nullptr && *xdg == '/') return registered_engine_dir_in(xdg, build_id);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return registered_engine_dir_in(fs::path(home) / ".config", build_id);
}

// Depth first: a match deep inside "a" comes before a shallower one inside "b". Sorting the
// subfolders makes the choice the same on every run, and links are not entered.
std::optional<fs::path> find_file_below(const fs::path& folder, std::string_view name, int depth) {
  if (is_plain_file(folder / name)) return folder / name;
  if (depth <= 0) return std::nullopt;
  std::vector<fs::path> subfolders;
  for (const FolderEntry& entry : list_folder(folder))
    if (entry.kind == EntryKind::Folder) subfolders.push_back(entry.path);
  std::sort(subfolders.begin(), subfolders.end());
  for (const fs::path& sub : subfolders)
    if (auto found = find_file_below(sub, name, depth - 1)) return found;
  return std::nullopt;
}

void scan_projects(const fs::path& folder, int depth, const BuildResolver& resolve, std::vector<DetectedProject>& out) {
  std::vector<FolderEntry> subfolders;
  std::optional<fs::path> project_file;
  for (FolderEntry& entry : list_folder(folder)) {
    if (entry.kind == EntryKind::Folder) {
      subfolders.push_back(std::move(entry));
    } else if (entry.kind == EntryKind::File && entry.path.extension() == ".uproject") {
      project_file = entry.path;
    }
  }
  // A project ends the descent, so projects nested inside it are not reported. A folder that would
  // pass both tests counts as Unreal.
  if (project_file) {
    out.push_back(unreal_project(folder, *project_file, resolve));
    return;
  }
  if (is_plain_file(folder / "ProjectSettings" / "ProjectVersion.txt") && is_real_folder(folder / "Assets")) {
    out.push_back(unity_project(folder));
    return;
  }
  // Tested after the project checks, so a folder one level past kMaxScanDepth can still be
  // reported, but its subfolders are not visited.
  if (depth > kMaxScanDepth) return;
  // Sorting by name gives the projects a repeatable order, whatever order the file system lists
  // them in.
  std::sort(subfolders.begin(), subfolders.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  for (const FolderEntry& sub : subfolders) {
    // Only names that are valid text are skipped; one that is not is scanned, a leading dot or not.
    if (protocol::names::is_valid_utf8(sub.name)) {
      if (sub.name.starts_with('.')) continue;
      if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), sub.name) != kSkippedFolders.end()) continue;
    }
    scan_projects(sub.path, depth + 1, resolve, out);
  }
}

}  // namespace norvane::desktop::engine
