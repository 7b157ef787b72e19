#pragma once
// A shared library loaded by the system loader, by its soname only, closed with the object.

#include <expected>
#include <string>

namespace norvane::platform {

class SharedLibrary {
 public:
  // Loads `soname` with every symbol bound now and kept local to it; the error is the loader's sentence.
  static std::expected<SharedLibrary, std::string> open(const char* soname);

  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of `name`, or null when the library has no such symbol.
  void* symbol(const char* name) const;
  // Keeps the library loaded for the rest of the process (its functions stay callable).
  void keep_loaded() { handle_ = nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace norvane::platform
