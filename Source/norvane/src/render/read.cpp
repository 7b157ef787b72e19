/*
 * Reads members of answer data without ever failing on a wrong shape: each typed reader looks the
 * member up, checks its JSON type and falls back to a neutral value. Strings pass through
 * terminal_safe on the way out, so layouts built on these readers need not do it again. The raw
 * accessors member, value and records return the data itself, with its strings untouched.
 */
#include "render/read.h"

#include "render/render.h"

namespace norvane::render::read {

const json::Value* member(const json::Value& data, std::string_view key) {
  return data.find(key);
}

const json::Value& value(const json::Value& data, std::string_view key) {
  // Static, so the returned reference stays valid when the member is absent.
  static const json::Value none;
  const json::Value* v = member(data, key);
  return v == nullptr ? none : *v;
}

std::optional<std::string> opt_text(const json::Value& data, std::string_view key) {
  const json::Value* v = member(data, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return terminal_safe(*v->if_string());
}

std::string text(const json::Value& data, std::string_view key) {
  return opt_text(data, key).value_or(std::string());
}

std::string text_or(const json::Value& data, std::string_view key, std::string_view fallback) {
  return opt_text(data, key).value_or(std::string(fallback));
}

std::optional<std::uint64_t> opt_count(const json::Value& data, std::string_view key) {
  const json::Value* v = member(data, key);
  // A number that isn't held as an unsigned integer counts as absent.
  if (v == nullptr || v->if_u64() == nullptr) return std::nullopt;
  return *v->if_u64();
}

std::uint64_t count(const json::Value& data, std::string_view key) {
  return opt_count(data, key).value_or(0);
}

std::optional<bool> flag(const json::Value& data, std::string_view key) {
  const json::Value* v = member(data, key);
  if (v == nullptr || v->if_bool() == nullptr) return std::nullopt;
  return *v->if_bool();
}

std::vector<std::string> texts(const json::Value& data, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& element : records(data, key)) {
    // Elements of other types are skipped, so the result can be shorter than the array.
    if (element.is_string()) out.push_back(terminal_safe(*element.if_string()));
  }
  return out;
}

const json::Value::Array& records(const json::Value& data, std::string_view key) {
  static const json::Value::Array none;
  // An empty key reads data itself, for answers that are a bare array.
  const json::Value* v = key.empty() ? &data : member(data, key);
  if (v == nullptr || v->if_array() == nullptr) return none;
  return *v->if_array();
}

std::string name_of(const json::Value& data, std::string_view key) {
  // A member that is no object has no name and gives the empty text.
  const json::Value* record = member(data, key);
  return record == nullptr ? std::string() : text(*record, "name");
}

}  // namespace norvane::render::read
