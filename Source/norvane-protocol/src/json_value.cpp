// Free values, how values are shown in error texts, and the compact writer.
#include "json.h"

#include <charconv>
#include <limits>

#include "json_text.h"

namespace norvane::json {

namespace {

// The shortest digits that read back as the same double, and the power of ten of the first one.
struct Digits {
  // Holds no sign, point or exponent: 1500 is kept as "15" with exp10 3, and zero as "0" with
  // exp10 0.
  std::string digits;
  int exp10 = 0;
  bool negative = false;
};
Digits shortest_digits(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits out;
  out.negative = sci.front() == '-';
  if (out.negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  for (char ch : sci.substr(0, epos))
    if (ch != '.') out.digits.push_back(ch);
  // from_chars accepts a leading minus but not a plus, so "e+" is skipped whole while "e-" loses
  // just the letter.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), out.exp10);
  return out;
}

// The digits as a plain decimal number, with ".0" added to a whole number.
std::string plain_decimal(const Digits& g) {
  const int len = static_cast<int>(g.digits.size());
  const int kk = g.exp10 + 1;  // the decimal point follows the first kk digits
  std::string s = g.negative ? "-" : "";
  // Whole number: zeros fill the places between the last digit and the point, so "15" with exp10 3
  // gets two of them and gives "1500.0".
  if (kk >= len) {
    s += g.digits;
    s.append(static_cast<std::size_t>(kk - len), '0');
    s += ".0";
  } else if (kk > 0) {
    s += g.digits.substr(0, static_cast<std::size_t>(kk));
    s += '.';
    s += g.digits.substr(static_cast<std::size_t>(kk));
  } else {
    // Value below 1: zeros go between the point and the first digit, so "12" with exp10 -4 gets
    // three and gives "0.00012".
    s += "0.";
    s.append(static_cast<std::size_t>(-kk), '0');
    s += g.digits;
  }
  return s;
}

}  // namespace

namespace text {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  char buf[16];
  while (p < e) {
    unsigned char c = *p;
    switch (c) {
      case '"':
        out += "\\\"";
        ++p;
        continue;
      case '\\':
        out += "\\\\";
        ++p;
        continue;
      case '\n':
        out += "\\n";
        ++p;
        continue;
      case '\r':
        out += "\\r";
        ++p;
        continue;
      case '\t':
        out += "\\t";
        ++p;
        continue;
      case '\0':
        out += "\\0";
        ++p;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
      ++p;
      continue;
    }
    if (c == 0xC2 && e - p >= 2 && (p[1] < 0xA0 || p[1] == 0xAD)) {  // C1 controls and the soft hyphen
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(p[1]), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
      p += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++p;
  }
  out += '"';
  return out;
}

// Never switches to an exponent, unlike Writer::f64, so 1e300 gives 301 digits and ".0".
std::string float_text(double d) {
  return plain_decimal(shortest_digits(d));
}

// Includes the type word and the backquotes, so describe returns it unchanged, whereas float_text
// gives bare digits that describe has to wrap.
std::string integer_text(std::uint64_t v) {
  return "integer `" + std::to_string(v) + "`";
}
std::string integer_text(std::int64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

}  // namespace text

using text::float_text;
using text::integer_text;

// ---------------------------------------------------------------- Error, Value

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Non-negative numbers go into the unsigned alternative, so 5 is held the same way whether it came
// from a signed or an unsigned source. Only negative numbers are stored as signed here.
void Value::set_signed(std::int64_t v) {
  if (v >= 0)
    data_ = static_cast<std::uint64_t>(v);
  else
    data_ = v;
}

// Has to look at both integer alternatives because set_signed stores non-negative numbers as
// unsigned. Unsigned values above 9223372036854775807 give nullopt, and so does a double, even a
// whole one such as 2.0.
std::optional<std::int64_t> Value::as_i64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

// Null means either that this is not an object or that the key is absent; callers that must tell
// these apart need if_object. The pointer refers to the entry in the map, so it lasts no longer
// than that entry.
const Value* Value::find(std::string_view key) const {
  auto* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string describe(const Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::uint64_t u) const { return integer_text(u); }
    std::string operator()(std::int64_t i) const { return integer_text(i); }
    std::string operator()(double d) const { return "floating point `" + float_text(d) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + text::quoted(s); }
    std::string operator()(const Value::Array&) const { return "sequence"; }
    std::string operator()(const Value::Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, v.data());
}

std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 0) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(*names.begin()) + "`";
  if (names.size() == 2) {
    auto it = names.begin();
    return "`" + std::string(it[0]) + "` or `" + std::string(it[1]) + "`";
  }
  out = "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += "`";
    out += n;
    out += "`";
  }
  return out;
}

// The empty list is handled before one_of, whose text for it would not read properly after
// "expected".
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (names.size() == 0) return out + "there are no variants";
  return out + "expected " + one_of(names);
}

// All or nothing: the first element that is not a string ends the call with an error, so ["a", 1]
// fails with "invalid type: integer `1`, expected a string". An empty array gives an empty vector.
std::expected<std::vector<std::string>, Error> strings_from_array(const Value& v) {
  const auto* a = v.if_array();
  if (!a) return std::unexpected(Error{"invalid type: " + describe(v) + ", expected a sequence"});
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    const auto* s = e.if_string();
    if (!s) return std::unexpected(Error{"invalid type: " + describe(e) + ", expected a string"});
    out.push_back(*s);
  }
  return out;
}

// ---------------------------------------------------------------- Writer

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Ill-formed text is still written out; the flag is the only sign of it, and this function never
  // clears it.
  if (!text::valid_utf8(s)) invalid_text = true;
  out.push_back('"');
  const char* p = s.data();
  const char* e = p + s.size();
  // Start of the bytes not yet copied. Plain stretches are appended in one go when an escape
  // interrupts them, and the last one after the loop.
  const char* run = p;
  for (; p < e; ++p) {
    // Unsigned, since where char is signed, bytes from 0x80 up would be negative and be taken for
    // control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, e);
  out.push_back('"');
}

void Writer::u64(std::uint64_t v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest digits; plain decimal for exponents from -5 to 16 (with ".0" for whole numbers), otherwise
// "d.ddde±x" without a plus sign.
void Writer::f64(double v) {
  // JSON has no NaN or infinity, so null is written instead. This must come before
  // shortest_digits, which needs a finite value.
  if (!(v == v) || v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity()) {
    null();
    return;
  }
  const Digits g = shortest_digits(v);
  const int kk = g.exp10 + 1;
  // In terms of exp10 the plain range is -5 to 15: 1e15 is written as "1000000000000000.0" but
  // 1e16 as "1e16", and 0.00001 stays plain while 0.000001 becomes "1e-6".
  if (kk > -5 && kk <= 16) {
    out += plain_decimal(g);
    return;
  }
  if (g.negative) put('-');
  out += g.digits.substr(0, 1);
  // A single digit gets no point, so 1e300 stays "1e300" while 0.00000015 gives "1.5e-7".
  if (g.digits.size() > 1) {
    put('.');
    out += g.digits.substr(1);
  }
  put('e');
  out += std::to_string(g.exp10);
}

// Visits the stored alternative and calls itself for array elements and object values, so stack
// use grows with nesting depth. Object entries come out in the map's own iteration order.
void write_value(Writer& w, const Value& v) {
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t u) const { w.u64(u); }
    void operator()(std::int64_t i) const { w.i64(i); }
    void operator()(double d) const { w.f64(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Value::Array& a) const {
      w.put('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) w.put(',');
        write_value(w, a[i]);
      }
      w.put(']');
    }
    void operator()(const Value::Object& o) const {
      w.put('{');
      bool first = true;
      for (const auto& [k, val] : o) {
        if (!first) w.put(',');
        first = false;
        w.key(k);
        write_value(w, val);
      }
      w.put('}');
    }
  };
  std::visit(Visitor{w}, v.data());
}

}  // namespace norvane::json
