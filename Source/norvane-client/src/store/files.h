// Reading and writing the JSON settings files of the settings folder through the record engine.
#pragma once

#include <optional>

#include "json.h"
#include "store/store.h"

namespace norvane::store {

namespace detail {
// The bytes of a settings file after the common checks: nothing when it does not exist, `Io` when it
// cannot be read, `Corrupt` when it is not one JSON value or gives a key twice in one object, `Newer`
// when its "formatVersion" is above `highest`.
std::expected<std::optional<std::string>, StoreError> read_checked(const fs::path& path, std::string_view what,
                                                                   std::uint64_t highest);
}  // namespace detail

// Removes the temporary files of the settings folder's files that writers killed halfway left.
void remove_stale_settings_temps(const fs::path& config_dir);

// Compact JSON as the settings files are written: two spaces a level, one key per line.
std::string pretty_json(std::string_view compact);

// Nothing when the file does not exist, else the decoded record.
template <class T>
std::expected<std::optional<T>, StoreError> read_settings_file(const fs::path& path, std::string_view what,
                                                               std::uint64_t highest) {
  auto bytes = detail::read_checked(path, what, highest);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>{};
  auto record = json::parse<T>(**bytes);
  if (!record) return std::unexpected(StoreError::corrupt(what, path, record.error().text()));
  return std::optional<T>(std::move(*record));
}

// Refuses (writing nothing) a record holding text that is not UTF-8: no reader would take the file.
template <class T>
std::expected<void, StoreError> write_settings_file(const fs::path& path, const T& record,
                                                    const WriteOptions& options = {}) {
  auto text = json::to_json_checked(record);
  if (!text) return std::unexpected(StoreError::io(path, text.error().text()));
  return write_file_atomically(path, pretty_json(*text), options);
}

}  // namespace norvane::store
