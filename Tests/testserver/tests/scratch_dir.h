// A fresh folder for one test, removed afterwards.
#pragma once

#include "testserver_harness.h"

#include <filesystem>

namespace testserver {

class ScratchDir {
 public:
  ScratchDir() : path_(harness::make_temp_dir("norvane-ts-unit-")) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testserver
