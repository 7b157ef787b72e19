// Answer records that travel inside an `Envelope` or a reply, built as values (keys in byte order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"
#include "records.h"

namespace norvane::daemon::messages {

struct PathsAnswer {
  std::vector<std::string> paths;
  json::Value to_value() const;
};

struct Conflict {
  std::string path;
  std::string username;
  std::string deviceName;
  json::Value to_value() const;
};

struct ConflictsAnswer {
  std::vector<std::string> paths;
  std::vector<Conflict> conflicts;
  std::vector<std::string> missing;
  std::vector<std::string> outdated;  // left out when empty
  json::Value to_value() const;
};

// The account and device records of the server, written back out as values.
json::Value account_value(const protocol::AccountView& account);
json::Value device_value(const protocol::DeviceView& device);

struct PullResult {
  std::vector<std::string> pulled;
  std::vector<std::string> skippedCheckedOut;
  std::uint64_t upToDate = 0;
  json::Value to_value() const;
};

struct DeleteResult {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  json::Value to_value() const;
};

struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;
  json::Value to_value() const;
};

struct FolderListing {
  std::vector<ListedFile> files;
  std::vector<std::string> folders;
  json::Value to_value() const;
};

struct ImportFailure {
  std::string path;
  std::string error;
  json::Value to_value() const;
};

struct ImportResult {
  std::vector<std::string> copied;
  std::vector<std::string> collisions;
  std::vector<std::string> skipped;
  std::vector<ImportFailure> errors;
  json::Value to_value() const;
};

}  // namespace norvane::daemon::messages
