/*
 * Takes a large file in numbered parts and joins them once all have arrived. start opens an upload
 * or finds the open one for the same file, put_part stores each part as a file named by its number
 * in the upload's folder, and assemble joins them in order while hashing. The map holds what is
 * known of each upload and the disk holds the bytes; find hands out copies, so changes must go
 * through the map itself.
 */
#include "file_uploads.h"

#include "digest.h"

#include <algorithm>
#include <fstream>

namespace testserver {

namespace fs = std::filesystem;

// Part size and direct mode are left out of the comparison: a resumed upload keeps the values it
// was started with, whatever the new request asks for.
static bool same_file(const UploadSpec& a, const UploadSpec& b) {
  return a.kind == b.kind && a.owner == b.owner && a.size == b.size && a.sha256 == b.sha256 && a.name == b.name &&
         a.platform == b.platform;
}

std::pair<Upload, bool> FileUploads::start(const UploadSpec& declared, std::string new_id, std::uint64_t part_size,
                                           bool direct, const std::string& at) {
  for (auto& [id, u] : uploads_)
    if (same_file(u.declared, declared)) {
      u.touched_at = at;
      return {u, true};
    }
  // Part numbers are 32-bit: a file too large for that many parts of the chosen size gets larger parts.
  constexpr std::uint64_t kMostParts = std::uint64_t{1} << 32;
  // Rounds up: a size of 2^33 + 1 needs parts of at least 3 bytes to fit into 2^32 numbers. The 1
  // in the maximum below keeps part_count from dividing by zero.
  const std::uint64_t least = declared.size / kMostParts + (declared.size % kMostParts != 0);
  Upload u{new_id, declared, std::max<std::uint64_t>({part_size, least, 1}), direct, {}, at};
  fs::create_directories(dir_ / new_id);
  uploads_.emplace(new_id, u);
  return {u, false};
}

std::optional<Upload> FileUploads::find(const std::string& id) const {
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

// Rounds up, so 10 bytes in parts of 4 make 3 parts, the last of them 2 bytes long by part_length.
// An empty file has no parts and is complete at once.
std::uint64_t FileUploads::part_count(const Upload& u) const {
  return u.declared.size / u.part_size + (u.declared.size % u.part_size != 0);
}

// The part must be below part_count, or the unsigned subtraction wraps; put_part checks this
// first.
std::uint64_t FileUploads::part_length(const Upload& u, std::uint64_t part) const {
  std::uint64_t start = part * u.part_size;
  return std::min(u.part_size, u.declared.size - start);
}

PartOutcome FileUploads::put_part(const std::string& id, std::uint64_t part, std::string_view bytes,
                                  const std::string& at) {
  auto u = find(id);
  if (!u) return PartOutcome::UnknownUpload;
  if (part >= part_count(*u)) return PartOutcome::NoSuchPart;
  if (bytes.size() != part_length(*u, part)) return PartOutcome::WrongLength;
  fs::path file = dir_ / id / std::to_string(part);
  // Written under a temporary name and renamed when complete, so the numbered file never holds
  // half a part. Sending a part again replaces its file and leaves the received set as it was.
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    const bool opened = out.is_open();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) {
      std::error_code ec;
      if (opened) fs::remove(tmp, ec);
      return PartOutcome::Unwritten;
    }
  }
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return PartOutcome::UnknownUpload;
  fs::rename(tmp, file);
  it->second.received.insert(static_cast<std::uint32_t>(part));
  it->second.touched_at = at;
  return PartOutcome::Stored;
}

std::vector<std::uint32_t> FileUploads::missing(const std::string& id) const {
  auto u = find(id);
  std::vector<std::uint32_t> out;
  if (!u) return out;
  for (std::uint64_t i = 0; i < part_count(*u); ++i)
    if (!u->received.contains(static_cast<std::uint32_t>(i))) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

// Adds up expected lengths without reading the disk, which works because put_part accepts only
// parts of exactly that length.
std::uint64_t FileUploads::received_bytes(const Upload& u) const {
  std::uint64_t n = 0;
  for (auto part : u.received) n += part_length(u, part);
  return n;
}

std::optional<Assembled> FileUploads::assemble(const std::string& id, const fs::path& target) {
  auto u = find(id);
  // missing answers an empty list for an unknown id too, so the upload itself has to be looked up
  // first.
  if (!u || !missing(id).empty()) return std::nullopt;
  fs::create_directories(target.parent_path());
  Sha256 digest;
  std::uint64_t total = 0;
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    const bool opened = out.is_open();
    std::string buf;
    for (std::uint64_t i = 0; i < part_count(*u); ++i) {
      std::ifstream in(dir_ / id / std::to_string(i), std::ios::binary);
      buf.assign(std::istreambuf_iterator<char>(in), {});
      digest.update(buf);
      total += buf.size();
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    out.close();
    if (!out) {  // the upload stays open, its parts kept
      std::error_code ec;
      if (opened) fs::remove(target, ec);
      return std::nullopt;
    }
  }
  // A file that fails the size or hash check is still returned, with sound false, and its upload
  // ends as well. The hash is finished only when the size matches.
  return Assembled{target, total == u->declared.size && to_hex(digest.finish()) == u->declared.sha256, *discard(id)};
}

std::optional<fs::path> FileUploads::discard(const std::string& id) {
  if (!uploads_.erase(id)) return std::nullopt;
  return dir_ / id;
}

std::vector<Upload> FileUploads::open_uploads() const {
  std::vector<Upload> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

}  // namespace testserver
