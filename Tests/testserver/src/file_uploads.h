// Whole-file uploads (builds, backups) in numbered parts, kept on disk apart from the chunk store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testserver {

enum class UploadKind { Build, Backup };

struct UploadSpec {
  UploadKind kind = UploadKind::Build;
  std::string owner;
  std::string name, platform;  // builds only
  std::uint64_t size = 0;
  std::string sha256;
};

struct Upload {
  std::string id;
  UploadSpec declared;
  std::uint64_t part_size = 0;
  bool direct = false;
  std::set<std::uint32_t> received;
  std::string touched_at;
};

enum class PartOutcome { Stored, UnknownUpload, NoSuchPart, WrongLength, Unwritten };

struct Assembled {
  std::filesystem::path file;   // the whole file, joined from the upload's parts
  bool sound = false;           // size and SHA-256 as announced
  std::filesystem::path parts;  // the folder of the parts, which the uploads no longer name
};

// Runs under the server's state lock; the parts live in files under the attached folder.
class FileUploads {
 public:
  FileUploads() = default;
  explicit FileUploads(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void attach(std::filesystem::path dir) { dir_ = std::move(dir); }
  std::map<std::string, Upload>& uploads() { return uploads_; }

  // An open upload of the same owner and file is returned (second = true) instead of a new one.
  std::pair<Upload, bool> start(const UploadSpec& declared, std::string new_id, std::uint64_t part_size, bool direct,
                                const std::string& at);
  std::optional<Upload> find(const std::string& id) const;
  std::uint64_t part_count(const Upload& u) const;
  std::uint64_t part_length(const Upload& u, std::uint64_t part) const;
  PartOutcome put_part(const std::string& id, std::uint64_t part, std::string_view bytes, const std::string& at);
  // Parts still lacking, ascending.
  std::vector<std::uint32_t> missing(const std::string& id) const;
  std::uint64_t received_bytes(const Upload& u) const;
  // Joins the parts into one file under `target` and ends the upload; its parts stay in `parts`
  // until the caller removes them. None when the upload is unknown or incomplete, or the file could
  // not be written (the upload stays open then).
  std::optional<Assembled> assemble(const std::string& id, const std::filesystem::path& target);
  // Forgets the upload; answers the folder of its parts (none when there is no such upload), for the
  // caller to remove once the state that no longer names it is saved.
  std::optional<std::filesystem::path> discard(const std::string& id);
  std::vector<Upload> open_uploads() const;

 private:
  std::filesystem::path dir_;
  std::map<std::string, Upload> uploads_;
};

}  // namespace testserver
