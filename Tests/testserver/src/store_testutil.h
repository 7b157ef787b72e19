// A fresh folder for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace testserver {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testserver
