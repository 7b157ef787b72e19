/*
 * Makes a uniquely named temporary folder through mkdtemp and deletes its whole tree on
 * destruction, ignoring errors.
 */
#include "store_testutil.h"

#include <stdlib.h>

namespace testserver {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-ts-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testserver
