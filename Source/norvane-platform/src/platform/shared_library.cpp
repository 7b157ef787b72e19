/*
 * Owns a loader handle with a single holder: a move hands it on and clears the source, so no
 * handle is closed twice. A null handle marks an empty object, which closes nothing and finds no
 * symbol.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace norvane::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message once read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : "not found"));
  }
  return SharedLibrary(handle);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace norvane::platform
