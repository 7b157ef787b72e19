// Strict JSON reading and writing, and the record engine that every JSON record goes through.
//
// Declaring a record: a default-constructible struct with a name and its fields in declaration order
// (that order is the key order written, the element order of the array form and the order in which
// missing keys are reported):
//
//   struct Sample {
//     std::string hash;
//     std::uint64_t size = 0;
//     std::optional<std::string> note;   // optional: a missing key or null gives none
//     bool direct = false;               // defaulted: a missing key keeps the value set here
//     static constexpr std::string_view json_name = "Sample";
//     static constexpr auto json_fields() {
//       return std::tuple{json::required("hash", &Sample::hash), json::required("size", &Sample::size),
//                         json::optional("note", &Sample::note, json::omit_none),  // left out when none
//                         json::defaulted("direct", &Sample::direct)};
//     }
//   };
//
// Reading a whole body (object or array form, only whitespace after it):
//   std::expected<Sample, json::Error> r = json::parse<Sample>(body);
//   if (!r) use(r.error().text());     // "missing field `hash` at line 1 column 12"
// Writing compact JSON in declaration order:  std::string text = json::to_json(ref);
//
// Field types: std::string, bool, std::uint64_t, std::int64_t, std::uint32_t, json::Value (kept as it
// came), std::optional<T>, std::vector<T>, std::map<std::string, T> (a later duplicate key replaces the
// earlier one), std::map<std::uint32_t, T> (keys written as decimal numbers in quotes), nested records,
// and std::variant of records carrying `json_tag_key` and `json_tag` (written only, tag first).
// A type declared elsewhere becomes a record through a specialization of json::RecordTraits (below).
// Other types take part through two overloads found by argument-dependent lookup:
//   bool read_value(json::Reader&, T&);      void write_value(json::Writer&, const T&);
// A reader returns false after recording its one error in the Reader (see Reader::fail), e.g.
//   bool read_value(json::Reader& r, Mode& m) {
//     std::string_view s;
//     if (!r.read_string_view(s)) return false;
//     if (s == "fast") { m = Mode::fast; return true; }
//     return r.fail(json::unknown_variant(s, {"fast"}));
//   }
// Objects can be walked key by key (begin_object, next_key, colon, a value reader, end_object) and
// free values kept with Reader::read_value; errors found after the closing bracket use Reader::fail.
//
// To keep the instantiations out of every includer, give each record a `from_json` defined in a .cpp
// file as `return json::parse<Record>(body);`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace norvane::json {

// One reading error: the reader's own text and the position (1-based line, byte column) where reading
// stopped. Errors that belong to no position (line 0) come from values that were already parsed.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool syntax = false;  // malformed JSON, as opposed to JSON of the wrong shape

  // "message at line L column C", or the message alone when there is no position.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// A free JSON value. Non-negative integers are kept as unsigned, negative ones as signed, numbers with
// a fraction or exponent as double. Objects keep one value per key, in ascending byte order of keys.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I v) {
    if constexpr (std::is_signed_v<I>)
      set_signed(v);
    else
      data_ = static_cast<std::uint64_t>(v);
  }
  Value(double v) : data_(v) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }
  // A signed view of an integer: negative values, and unsigned ones up to the signed maximum.
  std::optional<std::int64_t> as_i64() const;
  // The member under `key` when this is an object that has it.
  const Value* find(std::string_view key) const;

  const Data& data() const { return data_; }
  Data& data() { return data_; }
  bool operator==(const Value&) const = default;

 private:
  void set_signed(std::int64_t v);
  Data data_;
};

// How a value is named in "invalid type: X, expected Y" ("null", "integer `5`", "sequence", ...).
std::string describe(const Value& v);
// The list part of an unknown-variant text: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::initializer_list<std::string_view> names);
// "unknown variant `NAME`, expected ..." for the given accepted names.
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);

// A cursor over one JSON text. Every reading step returns false after recording exactly one error.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;

  // --- building blocks ---
  int peek();  // skips whitespace; the next byte (0..255), or -1 at the end
  int peek_raw() const { return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1; }
  void bump() { ++cur_; }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  // Records an error at the current offset, or just past the next byte (`fail_next`). Return false.
  bool fail(std::string message, bool syntax = false);
  bool fail_next(std::string message, bool syntax = true);
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }
  // Only whitespace may remain ("trailing characters").
  bool finish();
  // When set, values skipped under unknown keys are read as strictly as kept ones (full checks and
  // the nesting limit); used where the whole text must first be a valid value.
  void set_strict_skip(bool on) { strict_skip_ = on; }

  // --- scalars (each skips leading whitespace) ---
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out);  // valid until the next string is read
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out);
  bool read_i64(std::int64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_null();             // the literal null, else a type error expecting "unit"
  bool read_value(Value& out);  // any value, kept; counts toward the nesting limit
  bool skip_value();            // any well-formed value, dropped; no nesting limit, no recursion
  // After whitespace: the next value is null (not consumed).
  bool at_null() { return peek() == 'n'; }
  // Consumes the value in front as a type error "invalid type: X, expected Y".
  bool invalid_type(std::string_view expected);

  // --- containers. begin_* check the bracket (else a type error naming `expected`), count one
  // nesting level and consume it; end_* consume the closing bracket and release the level. ---
  bool begin_array(std::string_view expected);
  bool next_element(bool& first, bool& has);  // handles commas; has=false at the closing bracket
  bool end_array();
  bool begin_object(std::string_view expected);
  bool next_key(bool& first, std::string_view& key, bool& has);  // reads the key, not the colon
  bool next_key_u64(bool& first, std::uint64_t& key, bool& has, std::uint64_t max, std::string_view expected);
  bool colon();
  bool end_object();
  // A record: '{' or '[' (array_form), else a type error expecting "struct NAME".
  bool begin_record(std::string_view name, bool& array_form);
  // Record errors raised by the engine, positioned as the engine requires.
  bool fail_duplicate(std::string_view key);
  bool fail_missing(std::string_view key);                                         // after end_object()
  bool fail_length(std::size_t found, std::string_view name, std::size_t fields);  // at the ']'
  bool enter();  // one nesting level more ("recursion limit exceeded")
  void leave() { ++remaining_depth_; }

 private:
  struct Number;
  bool parse_number(Number& n);
  bool number_error(const Number& n, std::string_view expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool parse_string(std::string_view& out);  // after the opening quote
  bool parse_escape();
  bool parse_unicode_escape();
  bool hex4(std::uint32_t& v);
  bool ident(std::string_view rest);
  bool skip_string();
  bool skip_number();
  bool parse_any(Value& out);
  Error make_error(std::size_t at, std::string message, bool syntax) const;

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = 128;
  bool failed_ = false;
  bool strict_skip_ = false;
  Error error_;
  std::string scratch_;
};

// Compact JSON output.
class Writer {
 public:
  std::string out;
  // Set once a string that is not UTF-8 was written (as given): no reader takes the text then.
  bool invalid_text = false;
  void put(char c) { out.push_back(c); }
  void raw(std::string_view s) { out.append(s); }
  void string(std::string_view s);
  void key(std::string_view k) {
    string(k);
    put(':');
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // shortest form that reads back the same; non-finite as null
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void null() { raw("null"); }
};

// --- the scalar readers named throughout the records ---
inline bool read_string(Reader& r, std::string& out) {
  return r.read_string(out);
}
inline bool read_bool(Reader& r, bool& out) {
  return r.read_bool(out);
}
inline bool read_u64(Reader& r, std::uint64_t& out) {
  return r.read_u64(out);
}
inline bool read_i64(Reader& r, std::int64_t& out) {
  return r.read_i64(out);
}
bool read_optional_string(Reader& r, std::optional<std::string>& out);
bool read_optional_bool(Reader& r, std::optional<bool>& out);
bool read_optional_u64(Reader& r, std::optional<std::uint64_t>& out);

// --- value codecs (found by argument-dependent lookup through Reader and Writer) ---
inline bool read_value(Reader& r, std::string& v) {
  return r.read_string(v);
}
inline bool read_value(Reader& r, bool& v) {
  return r.read_bool(v);
}
inline bool read_value(Reader& r, std::uint64_t& v) {
  return r.read_u64(v);
}
inline bool read_value(Reader& r, std::int64_t& v) {
  return r.read_i64(v);
}
inline bool read_value(Reader& r, std::uint32_t& v) {
  return r.read_u32(v);
}
inline bool read_value(Reader& r, Value& v) {
  return r.read_value(v);
}
inline void write_value(Writer& w, const std::string& v) {
  w.string(v);
}
inline void write_value(Writer& w, std::string_view v) {
  w.string(v);
}
inline void write_value(Writer& w, bool v) {
  w.boolean(v);
}
inline void write_value(Writer& w, std::uint64_t v) {
  w.u64(v);
}
inline void write_value(Writer& w, std::int64_t v) {
  w.i64(v);
}
inline void write_value(Writer& w, std::uint32_t v) {
  w.u64(v);
}
void write_value(Writer& w, const Value& v);

// --- the record engine ---
enum class Presence : std::uint8_t { required, optional, defaulted };
struct OmitNone {};
inline constexpr OmitNone omit_none{};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
  bool omit_when_none = false;
};

template <class M>
inline constexpr bool is_optional_v = false;
template <class M>
inline constexpr bool is_optional_v<std::optional<M>> = true;

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m) {
  return {key, m, Presence::required};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*m) {
  static_assert(is_optional_v<M>, "an optional field is a std::optional");
  return {key, m, Presence::optional};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*m, OmitNone) {
  static_assert(is_optional_v<M>, "an optional field is a std::optional");
  return {key, m, Presence::optional, true};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*m) {
  return {key, m, Presence::defaulted};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*m, OmitNone) {
  return {key, m, Presence::defaulted, true};
}

// The name and fields of a record: taken from the type's own `json_name` and `json_fields()`, or from
// a specialization of RecordTraits for a type declared elsewhere without them.
template <class T>
struct RecordTraits {};
template <class T>
requires requires {
  T::json_fields();
}
struct RecordTraits<T> {
  static constexpr std::string_view name = T::json_name;
  static constexpr auto fields() { return T::json_fields(); }
};

template <class T>
concept Record = requires {
  RecordTraits<T>::fields();
  { RecordTraits<T>::name } -> std::convertible_to<std::string_view>;
};
template <class T>
concept TaggedRecord = Record<T> && requires {
  { T::json_tag } -> std::convertible_to<std::string_view>;
  { T::json_tag_key } -> std::convertible_to<std::string_view>;
};

template <class T>
bool read_value(Reader& r, std::optional<T>& out) {
  if (r.at_null()) {
    out.reset();
    return r.read_null();
  }
  out.emplace();
  return read_value(r, *out);
}
template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}

template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
  if (!r.begin_array("a sequence")) return false;
  out.clear();
  bool first = true, has = false;
  for (;;) {
    if (!r.next_element(first, has)) return false;
    if (!has) break;
    out.emplace_back();
    if (!read_value(r, out.back())) return false;
  }
  return r.end_array();
}
template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.put('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.put(',');
    write_value(w, v[i]);
  }
  w.put(']');
}

template <class T, class Cmp>
bool read_value(Reader& r, std::map<std::string, T, Cmp>& out) {
  if (!r.begin_object("a map")) return false;
  out.clear();
  bool first = true, has = false;
  std::string_view k;
  for (;;) {
    if (!r.next_key(first, k, has)) return false;
    if (!has) break;
    std::string key(k);
    T v{};
    if (!r.colon() || !read_value(r, v)) return false;
    out.insert_or_assign(std::move(key), std::move(v));
  }
  return r.end_object();
}
template <class T, class Cmp>
bool read_value(Reader& r, std::map<std::uint32_t, T, Cmp>& out) {
  if (!r.begin_object("a map")) return false;
  out.clear();
  bool first = true, has = false;
  for (;;) {
    std::uint64_t k = 0;
    if (!r.next_key_u64(first, k, has, 0xFFFFFFFFu, "u32")) return false;
    if (!has) break;
    T v{};
    if (!r.colon() || !read_value(r, v)) return false;
    out.insert_or_assign(static_cast<std::uint32_t>(k), std::move(v));
  }
  return r.end_object();
}
template <class K, class T, class Cmp>
void write_value(Writer& w, const std::map<K, T, Cmp>& m) {
  w.put('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.put(',');
    first = false;
    if constexpr (std::is_integral_v<K>) {
      w.put('"');
      w.u64(k);
      w.raw("\":");
    } else {
      w.key(k);
    }
    write_value(w, v);
  }
  w.put('}');
}

namespace detail {

template <class T>
inline constexpr auto fields_of = RecordTraits<T>::fields();
template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>)>>;

template <class T, std::size_t... I>
int find_key(std::string_view key, std::index_sequence<I...>) {
  int idx = -1;
  (void)((std::get<I>(fields_of<T>).key == key ? (idx = static_cast<int>(I), true) : false) || ...);
  return idx;
}
template <class T, std::size_t... I>
bool read_field(Reader& r, T& out, int idx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == static_cast<int>(I) ? (ok = read_value(r, out.*(std::get<I>(fields_of<T>).member)), true) : false) ||
         ...);
  return ok;
}
template <class T, std::size_t I>
bool read_element(Reader& r, T& out, bool& first) {
  constexpr auto& f = std::get<I>(fields_of<T>);
  bool has = false;
  if (!r.next_element(first, has)) return false;
  if (has) return read_value(r, out.*(f.member));
  if (f.presence == Presence::defaulted) return true;
  return r.fail_length(I, RecordTraits<T>::name, field_count<T>);
}
template <class T, std::size_t... I>
bool read_elements(Reader& r, T& out, std::index_sequence<I...>) {
  bool first = true;
  return (read_element<T, I>(r, out, first) && ...);
}
template <class T, std::size_t... I>
bool check_missing(Reader& r, std::uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)((std::get<I>(fields_of<T>).presence == Presence::required && !(seen >> I & 1)
              ? (ok = r.fail_missing(std::get<I>(fields_of<T>).key), true)
              : false) ||
         ...);
  return ok;
}
template <class M>
bool is_none(const M& v) {
  if constexpr (is_optional_v<M>)
    return !v.has_value();
  else
    return false;
}
template <class T, std::size_t... I>
void write_fields(Writer& w, const T& v, bool first, std::index_sequence<I...>) {
  auto one = [&](const auto& f) {
    if (f.omit_when_none && is_none(v.*(f.member))) return;
    if (!first) w.put(',');
    first = false;
    w.key(f.key);
    write_value(w, v.*(f.member));
  };
  (one(std::get<I>(fields_of<T>)), ...);
}

}  // namespace detail

template <Record T>
bool read_value(Reader& r, T& out) {
  constexpr std::size_t n = detail::field_count<T>;
  static_assert(n <= 64, "a record has at most 64 fields");
  using Seq = std::make_index_sequence<n>;
  bool array_form = false;
  if (!r.begin_record(RecordTraits<T>::name, array_form)) return false;
  if (array_form) {
    if (!detail::read_elements(r, out, Seq{})) return false;
    return r.end_array();
  }
  std::uint64_t seen = 0;
  bool first = true, has = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    const int idx = detail::find_key<T>(key, Seq{});
    if (idx < 0) {
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen >> idx & 1) return r.fail_duplicate(key);
    if (!r.colon() || !detail::read_field(r, out, idx, Seq{})) return false;
    seen |= std::uint64_t{1} << idx;
  }
  if (!r.end_object()) return false;
  return detail::check_missing<T>(r, seen, Seq{});
}

template <Record T>
void write_value(Writer& w, const T& v) {
  w.put('{');
  if constexpr (TaggedRecord<T>) {
    w.key(T::json_tag_key);
    w.string(T::json_tag);
    detail::write_fields(w, v, false, std::make_index_sequence<detail::field_count<T>>{});
  } else {
    detail::write_fields(w, v, true, std::make_index_sequence<detail::field_count<T>>{});
  }
  w.put('}');
}

template <TaggedRecord... Ts>
void write_value(Writer& w, const std::variant<Ts...>& v) {
  std::visit([&](const auto& alt) { write_value(w, alt); }, v);
}

// Reads a whole body as T: the value, then only whitespace.
template <class T>
std::expected<T, Error> parse(std::string_view body) {
  Reader r(body);
  T v{};
  if (!read_value(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

// Compact JSON text of a value.
template <class T>
std::string to_json(const T& v) {
  Writer w;
  write_value(w, v);
  return std::move(w.out);
}

// The same, or an error when a string in the value is not UTF-8, which no reader would take back.
template <class T>
std::expected<std::string, Error> to_json_checked(const T& v) {
  Writer w;
  write_value(w, v);
  if (w.invalid_text) return std::unexpected(Error{.message = "a text in it isn't valid UTF-8"});
  return std::move(w.out);
}

// Reads an already parsed value as T; errors carry no position.
template <class T>
std::expected<T, Error> from_value(const Value& v) {
  auto r = parse<T>(to_json(v));
  if (!r) {
    r.error().line = 0;
    r.error().column = 0;
  }
  return r;
}

// Reads a whole body as one free value.
std::expected<Value, Error> parse_value(std::string_view body);

// The texts of an array value, or a type error at its first element that is not a string.
std::expected<std::vector<std::string>, Error> strings_from_array(const Value& v);

}  // namespace norvane::json
