#pragma once
// Lenient reading of answer data: a missing member or one of another JSON type gives the neutral value.
// Every text read here is made safe for a terminal, as it comes from outside.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace norvane::render::read {

// The member, or nothing when `data` is no object or lacks it.
const json::Value* member(const json::Value& data, std::string_view key);
// The member, or JSON null when absent.
const json::Value& value(const json::Value& data, std::string_view key);
// A string member, else the empty text (or the fallback).
std::string text(const json::Value& data, std::string_view key);
std::string text_or(const json::Value& data, std::string_view key, std::string_view fallback);
// A string member, or nothing when it is not a string.
std::optional<std::string> opt_text(const json::Value& data, std::string_view key);
// A non-negative integer member, else 0.
std::uint64_t count(const json::Value& data, std::string_view key);
// A non-negative integer member, or nothing.
std::optional<std::uint64_t> opt_count(const json::Value& data, std::string_view key);
// A boolean member, or nothing for any other value.
std::optional<bool> flag(const json::Value& data, std::string_view key);
inline bool is_true(const json::Value& data, std::string_view key) {
  return flag(data, key) == true;
}
// The string elements of an array member, in order.
std::vector<std::string> texts(const json::Value& data, std::string_view key);
// The elements of an array member (or of `data` itself when key is empty).
const json::Value::Array& records(const json::Value& data, std::string_view key);
// The `name` of a record member.
std::string name_of(const json::Value& data, std::string_view key);

}  // namespace norvane::render::read

namespace norvane::render {

// The texts with the separator between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace norvane::render
