/*
 * Puts real files on disk for tests to read and can cap a process's memory. The project and
 * payload makers write through write_file, which creates the parent folders, so a test can start
 * from an empty TempDir. What they write stays until the TempDir holding it is destroyed.
 */
#include "engine/engine_testutil.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvane::desktop::engine::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the pattern is a mutable string and path_
  // is set only after the call.
  std::string pattern = (fs::temp_directory_path() / "norvane-engine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Permissions are added when an entry is visited, before the increment opens it. Links are left
  // out because fs::permissions follows them and would change the target.
  std::error_code ec;
  // Folders made read-only by a test are made writable again so that everything goes.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void make_unreal_project(const fs::path& folder, const std::string& name, const std::string* association) {
  write_file(folder / (name + ".uproject"), association
                                                ? "{\"FileVersion\":3,\"EngineAssociation\":\"" + *association + "\"}"
                                                : "{\"FileVersion\":3}");
}

void make_unity_project(const fs::path& folder, const std::string& editor_version) {
  // The second line shares a prefix with the first but has no colon after m_EditorVersion, so a
  // reader looking for "m_EditorVersion:" must not take it.
  write_file(folder / "ProjectSettings" / "ProjectVersion.txt",
             "m_EditorVersion: " + editor_version + "\nm_EditorVersionWithRevision: " + editor_version + " (abc)\n");
  fs::create_directories(folder / "Assets");
}

void make_payload(const fs::path& base, std::uint32_t release, const std::string& extra_file) {
  const fs::path plugins = base / "Plugins";
  write_file(plugins / "manifest.json",
             "{\"pluginRelease\":" + std::to_string(release) +
                 ",\"unreal\":[{\"engine\":\"5.4\",\"path\":\"Unreal/5.4\",\"builtOn\":\"test\"}],"
                 "\"unity\":{\"min\":\"2021.3\",\"max\":\"6000.2\",\"label\":\"Unity\",\"path\":\"Unity\"}}");
  write_file(plugins / "Unreal/5.4/NorvaneIntegration.uplugin",
             "{\"Version\":" + std::to_string(release) + ",\"EngineVersion\":\"5.4.0\"}");
  // The module's bytes carry the release, so payloads of two releases differ here as well.
  write_file(plugins / "Unreal/5.4/Binaries/Linux/UnrealEditor-NorvaneIntegration.so",
             "module " + std::to_string(release));
  if (!extra_file.empty()) write_file(plugins / "Unreal/5.4" / extra_file, "extra");
  write_file(plugins / "Unity/package.json", "{\"name\":\"com.velstrom.norvane\",\"version\":\"2.0.0\"}");
}

void cap_memory_to_little_more() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  // The first field of statm is the address space in pages. With 1000 pages of 4096 bytes the
  // limit is 4096000 + 268435456 bytes.
  const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  const rlimit limit{room, room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
}

}  // namespace norvane::desktop::engine::testing
