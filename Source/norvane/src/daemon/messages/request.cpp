/*
 * Turns one JSON request line into a typed Request in two passes. read_request_object takes `id`
 * straight from the reader and keeps the other keys with their values; op_deserialize then finds
 * `op` among the kept keys, and keys_text writes the rest back as JSON for json::parse to fill the
 * struct of that op. Two passes are needed because `op` may come after the keys it governs. Errors
 * of the second pass are bare text until from_line hands them to the reader, which adds a
 * position.
 */
#include "daemon/messages/request.h"

#include <array>
#include <utility>

namespace norvane::daemon::messages {

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, kOpCount> names_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Op>::json_name...};
}
constexpr auto kNames = names_of(std::make_index_sequence<kOpCount>{});

template <std::size_t... I>
Op make_at(std::size_t index, std::index_sequence<I...>) {
  Op out;
  (void)((index == I ? (out.emplace<I>(), true) : false) || ...);
  return out;
}

}  // namespace

std::string keys_text(const std::vector<Entry>& entries) {
  json::Writer w;
  w.put('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (key == "op") continue;
    if (!first) w.put(',');
    first = false;
    w.key(key);
    json::write_value(w, value);
  }
  w.put('}');
  return std::move(w.out);
}

namespace {

template <class T>
std::expected<Op, std::string> read_keys(const std::vector<Entry>& entries) {
  // Without fields the kept keys are not parsed at all, so extra or repeated ones pass.
  if constexpr (std::tuple_size_v<decltype(T::json_fields())> == 0) {
    return Op(T{});
  } else {
    auto read = json::parse<T>(keys_text(entries));
    // Only the message is passed on: a position in the rebuilt text would not match the request
    // line.
    if (!read) return std::unexpected(std::move(read.error().message));
    return Op(std::move(*read));
  }
}

// The same fold as make_at, here choosing the type to parse. `out` starts as a success, so the
// index must come from a real Op.
template <std::size_t... I>
std::expected<Op, std::string> read_op_keys(std::size_t index, const std::vector<Entry>& entries,
                                            std::index_sequence<I...>) {
  std::expected<Op, std::string> out;
  (void)((index == I ? (out = read_keys<std::variant_alternative_t<I, Op>>(entries), true) : false) || ...);
  return out;
}

std::expected<Op, std::string> variant_from_value(const json::Value& v) {
  if (const std::string* s = v.if_string()) return op_variant_from_str(*s);
  if (const std::uint64_t* u = v.if_u64()) return op_variant_from_index(*u);
  return std::unexpected("invalid type: " + json::describe(v) + ", expected variant identifier");
}

}  // namespace

std::string_view op_name(const Op& op) {
  return kNames[op.index()];
}

std::expected<Op, std::string> op_variant_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kOpCount; ++i)
    if (kNames[i] == name) return make_at(i, std::make_index_sequence<kOpCount>{});
  std::string list;
  for (std::size_t i = 0; i < kOpCount; ++i) {
    if (i) list += ", ";
    list += '`';
    list += kNames[i];
    list += '`';
  }
  return std::unexpected("unknown variant `" + std::string(name) + "`, expected one of " + list);
}

std::expected<Op, std::string> op_variant_from_index(std::uint64_t index) {
  if (index < kOpCount) return make_at(static_cast<std::size_t>(index), std::make_index_sequence<kOpCount>{});
  return std::unexpected("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                         std::to_string(kOpCount));
}

std::expected<Op, std::string> op_deserialize(const std::vector<Entry>& entries) {
  std::optional<Op> kind;
  for (const auto& [key, value] : entries) {
    if (key != "op") continue;
    // Checked before the value is read, so a second `op` counts as a duplicate even if its value
    // is bad.
    if (kind) return std::unexpected(std::string("duplicate field `op`"));
    auto found = variant_from_value(value);
    if (!found) return std::unexpected(std::move(found.error()));
    kind = std::move(*found);
  }
  if (!kind) return std::unexpected(std::string("missing field `op`"));
  // Only the index of `kind` is used; its fields are still defaults.
  return read_op_keys(kind->index(), entries, std::make_index_sequence<kOpCount>{});
}

bool read_request_object(json::Reader& r, std::string_view struct_name, std::int64_t& id, std::vector<Entry>& entries) {
  const int c = r.peek();
  if (c != '{') {
    if (c < 0) return r.fail_next("EOF while parsing a value");
    return r.invalid_type("struct " + std::string(struct_name));
  }
  if (!r.begin_object("struct " + std::string(struct_name))) return false;
  bool seen_id = false;
  bool first = true, has = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    if (key == "id") {
      if (seen_id) return r.fail_duplicate("id");
      // Written straight to the caller's `id`, which may therefore be set even when a later step
      // fails.
      if (!r.colon() || !r.read_i64(id)) return false;
      seen_id = true;
      continue;
    }
    Entry entry{std::string(key), json::Value()};
    if (!r.colon() || !r.read_value(entry.second)) return false;
    entries.push_back(std::move(entry));
  }
  if (!r.end_object()) return false;
  if (!seen_id) return r.fail_missing("id");
  return true;
}

std::expected<Request, std::string> Request::from_line(std::string_view line) {
  json::Reader r(line);
  Request out;
  std::vector<Entry> entries;
  if (!read_request_object(r, "Request", out.id, entries)) return std::unexpected(r.error().text());
  auto op = op_deserialize(entries);
  if (!op) {
    // The reader stands just past the object here, so `{"id":4}` without an op reports column 8.
    r.fail(std::move(op.error()));
    return std::unexpected(r.error().text());
  }
  // Checked after the op, so an op error wins over trailing characters.
  if (!r.finish()) return std::unexpected(r.error().text());
  out.op = std::move(*op);
  return out;
}

std::int64_t lenient_id(std::string_view line) {
  auto value = json::parse_value(line);
  if (!value) return 0;
  const json::Value* id = value->find("id");
  if (!id) return 0;
  // Turned away before as_i64, so `1.0` gives 0 whatever that conversion would do.
  if (std::get_if<double>(&id->data())) return 0;
  return id->as_i64().value_or(0);
}

}  // namespace norvane::daemon::messages
