/*
 * Locates the shipped plug-ins, reads their manifest and turns an install choice into a package
 * folder. load_payload picks the base folder and goes through read_manifest to parse_manifest; a
 * failure travels back as text, which capabilities hands on as the reason. The package test and
 * the file lister work on a given folder and need no manifest.
 */
#include "engine/payload.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/files.h"
#include "names.h"
#include "platform/files.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto manifest = json::parse<Manifest>(text);
  if (!manifest) return std::unexpected(manifest.error().text());
  return std::move(*manifest);
}

// Failures are prefixed with the path, as in "<path>: No such file or directory". The UTF-8 check
// runs before the parser sees the bytes.
std::expected<Manifest, std::string> read_manifest(const fs::path& payload_dir) {
  const fs::path path = payload_dir / "manifest.json";
  const std::string shown = display(path);
  auto text = platform::read_whole_file(path);
  if (!text) return std::unexpected(shown + ": " + text.error().message());
  if (!protocol::names::is_valid_utf8(*text)) return std::unexpected(shown + ": stream did not contain valid UTF-8");
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(shown + ": " + manifest.error());
  return manifest;
}

std::expected<PluginPayload, std::string> load_payload(const std::optional<fs::path>& resources_dir) {
  fs::path base;
  // A variable that is set decides alone: if its folder has no payload, loading fails and
  // resources_dir is not tried.
  if (const char* packaged = std::getenv(std::string(kPackagedDirVariable).c_str())) {
    base = packaged;
  } else if (resources_dir) {
    base = *resources_dir;
  } else {
    return std::unexpected("Norvane could not find its resources folder.");
  }
  PluginPayload payload{base / "Plugins", {}};
  auto manifest = read_manifest(payload.dir);
  if (!manifest) return std::unexpected(manifest.error());
  payload.manifest = std::move(*manifest);
  return payload;
}

std::expected<fs::path, std::string> package_dir(const fs::path& payload_dir, const Manifest& manifest,
                                                 std::string_view choice_id) {
  constexpr std::string_view unreal = "unreal-";
  if (choice_id == "unity") return payload_dir / manifest.unity.path;
  if (choice_id.starts_with(unreal)) {
    // "unreal-5.4" leaves "5.4", which must equal the engine text exactly; the first matching
    // build is taken. Whether the folder exists is not checked here.
    const std::string_view engine = choice_id.substr(unreal.size());
    for (const UnrealBuild& build : manifest.unreal)
      if (build.engine == engine) return payload_dir / build.path;
  }
  return std::unexpected("This app carries no plugin called '" + std::string(choice_id) + "'.");
}

bool is_plugin_package(const fs::path& folder) {
  std::error_code ec;
  // The descriptor counts by presence, whatever it contains, but a folder of that name does not.
  // Then package.json has to parse and carry the exact name.
  if (fs::is_regular_file(fs::status(folder / "NorvaneIntegration.uplugin", ec))) return true;
  auto value = read_json(folder / "package.json");
  if (!value || !value->is_object()) return false;
  const json::Value* name = value->find("name");
  return name != nullptr && name->if_string() != nullptr && *name->if_string() == "com.velstrom.norvane";
}

void list_files_under(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  for (const FolderEntry& entry : list_folder(folder)) {
    if (entry.name == ".DS_Store") continue;
    // Only the listed text is converted to valid UTF-8. The recursion goes on with entry.path,
    // which keeps the bytes on disk.
    const std::string name = protocol::names::to_valid_utf8(entry.name);
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    switch (entry.kind) {
      case EntryKind::Folder:
        list_files_under(entry.path, relative, out);
        break;
      case EntryKind::File:
        out.push_back(relative);
        break;
      case EntryKind::Link:
      case EntryKind::Other:
        break;
    }
  }
}

// Loads the payload anew on each call, so a changed manifest or variable shows in the next answer.
EngineCapabilities capabilities(const std::optional<fs::path>& resources_dir) {
  auto payload = load_payload(resources_dir);
  if (!payload) return EngineCapabilities{false, payload.error()};
  return EngineCapabilities{true, std::nullopt};
}

}  // namespace norvane::desktop::engine
