// Test helpers shared by the settings-folder tests: a temporary folder and file access.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norvane::store::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
// Names in the folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// The permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path);
// Sets or clears the immutable flag, which keeps even the superuser from removing a file or changing a
// folder's entries; false where the file system or the process can't.
bool set_immutable(const std::filesystem::path& path, bool on);

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace norvane::store::testing
