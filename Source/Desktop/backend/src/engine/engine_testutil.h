// Fixtures of the installer's tests: temporary folders with files, game projects and payloads.
#pragma once

#include <filesystem>
#include <string>

namespace norvane::desktop::engine::testing {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Writes the file, creating its folders.
void write_file(const fs::path& path, const std::string& text);
std::string read_file(const fs::path& path);

// An Unreal project: <folder>/<name>.uproject with the association (none: no key).
void make_unreal_project(const fs::path& folder, const std::string& name, const std::string* association);
// A Unity project: ProjectSettings/ProjectVersion.txt and Assets.
void make_unity_project(const fs::path& folder, const std::string& editor_version);
// A payload under <base>/Plugins: the manifest text and an Unreal package for 5.4 with `files`.
void make_payload(const fs::path& base, std::uint32_t release, const std::string& extra_file = "");

// In a child of a test: caps the process's address space at what it holds now and 256 MiB more, so a
// read that would hold far more fails; ends the child with 2 when the cap can't be set.
void cap_memory_to_little_more();

}  // namespace norvane::desktop::engine::testing
