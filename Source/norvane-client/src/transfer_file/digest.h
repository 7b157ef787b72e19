// Streaming SHA-256 over the bytes of a whole file, for uploads and downloads alike.
#pragma once

#include <cstddef>
#include <string>

namespace norvane::transfer_file {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest as lower-case hex.
  std::string finish_hex();

 private:
  void* ctx_;
};

}  // namespace norvane::transfer_file
