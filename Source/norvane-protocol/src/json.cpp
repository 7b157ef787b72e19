// The strict JSON reader.
#include "json.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "json_text.h"

namespace norvane::json {

namespace {

// The end-of-input messages name what was cut off: "[1" ends inside a list, while "[1," ends where
// a value was due.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

// JSON's four whitespace characters; a form feed or a no-break space counts as an unexpected byte.
bool is_ws(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
// Takes an int so that the negative result of a peek at the end can be passed in and is simply not
// a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Bytes that end a plain run inside a string: the quote, the backslash and control characters.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
// Built at compile time and indexed by unsigned byte; a plain char above 0x7F could be negative
// and index before the table.
constexpr StopTable kStop;

// Returns -1 for a byte that is no hex digit, which hex4 turns into an error.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate and at most 0x10FFFF; parse_unicode_escape sees to
// both. U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

namespace text {

// Accepts exactly well-formed UTF-8: the lead byte sets the length, the continuation bytes are
// folded into a code point, and the result is checked for range. Empty text is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    // ASCII runs, eight bytes at a time.
    while (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A high bit in the word means a non-ASCII byte is near; the code below then goes byte by
      // byte until it is passed.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == e) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF)
      n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 3, cp = c & 0x07;
    else
      return false;
    // The sequence takes n + 1 bytes, so a remainder of n or fewer is cut short; without this the
    // loop would read past the end.
    if (e - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, an overlong form; ED A0 80
    // to the surrogate D800; F4 90 80 80 to 0x110000, beyond the last code point.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

}  // namespace text

using text::float_text;
using text::integer_text;
using text::valid_utf8;

// ---------------------------------------------------------------- Reader: basics

struct Reader::Number {
  // Tells which of u, i and f holds the value. Integers without a sign that fit 64 bits are
  // unsigned_int, signed_int is used for negative ones alone, and whatever else was read is
  // floating.
  enum Kind { unsigned_int, signed_int, floating } kind = unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text() const {
    switch (kind) {
      case unsigned_int:
        return integer_text(u);
      case signed_int:
        return integer_text(i);
      default:
        return "floating point `" + float_text(f) + "`";
    }
  }
};

// The reader keeps pointers into the text, so the text must outlive it and any view it hands out.
// begin_ stays put as the base from which error positions are counted.
Reader::Reader(std::string_view text) noexcept
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

// Skips whitespace for good, not just for the look ahead, so cur_ stands on the returned byte
// afterwards. A negative result means the end.
int Reader::peek() {
  while (cur_ < end_ && is_ws(static_cast<unsigned char>(*cur_))) ++cur_;
  return peek_raw();
}

Error Reader::make_error(std::size_t at, std::string message, bool syntax) const {
  Error e;
  e.message = std::move(message);
  e.syntax = syntax;
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (begin_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = at - line_start;
  return e;
}

bool Reader::fail(std::string message, bool syntax) {
  // The first error stays; later calls while the callers unwind change nothing. The constant false
  // lets a caller fail and return in one statement.
  if (!failed_) {
    error_ = make_error(offset(), std::move(message), syntax);
    failed_ = true;
  }
  return false;
}

bool Reader::fail_next(std::string message, bool syntax) {
  if (!failed_) {
    // Counts the byte just peeked at as if it had been read, so the column points at the offending
    // byte. At the end there is no such byte and nothing is added.
    std::size_t at = offset() + (cur_ < end_ ? 1 : 0);
    error_ = make_error(at, std::move(message), syntax);
    failed_ = true;
  }
  return false;
}

// To be called after the outermost value; whitespace may follow it, other bytes may not.
bool Reader::finish() {
  if (peek() >= 0) return fail_next("trailing characters");
  return true;
}

bool Reader::enter() {
  // Counts down for each container opened, so a starting depth of N allows N - 1 nested ones. This
  // bounds the recursion of parse_any.
  if (--remaining_depth_ == 0) return fail_next("recursion limit exceeded");
  return true;
}

// The caller has already taken the first letter. A wrong byte is consumed before the failure so
// that the column includes it.
bool Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return fail(std::string(kEofValue), true);
    char c = *cur_++;
    if (c != expected) return fail("expected ident", true);
  }
  return true;
}

// ---------------------------------------------------------------- numbers

bool Reader::parse_number(Number& n) {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  // Only a sign was left: the body ended inside the value (a skipped number calls it invalid instead).
  if (cur_ == end_) return fail(std::string(kEofValue), true);
  unsigned char c = static_cast<unsigned char>(*cur_++);
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone, so "01" is invalid while "0", "0.5" and "0e1" go on.
    if (is_digit(peek_raw())) return fail_next(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    sig = c - '0';
    while (is_digit(peek_raw())) {
      std::uint64_t d = static_cast<unsigned char>(*cur_) - '0';
      // Tests for overflow before it happens. The maximum is 18446744073709551615: with sig at
      // 1844674407370955161, a further 5 still fits, while a further 6 makes the bound ...160 and
      // turns the number into a floating one.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        is_float = true;  // too long for 64 bits: read as a floating-point number
        while (is_digit(peek_raw())) ++cur_;
        break;
      }
      sig = sig * 10 + d;
      ++cur_;
    }
  } else {
    return fail(std::string(kInvalidNumber), true);
  }
  if (peek_raw() == '.') {
    is_float = true;
    ++cur_;
    if (!is_digit(peek_raw())) {
      if (cur_ < end_) return fail_next(std::string(kInvalidNumber));
      return fail_next(std::string(kEofValue));
    }
    while (is_digit(peek_raw())) ++cur_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    is_float = true;
    ++cur_;
    if (peek_raw() == '+' || peek_raw() == '-') ++cur_;
    if (cur_ == end_) return fail(std::string(kEofValue), true);
    if (!is_digit(static_cast<unsigned char>(*cur_++))) return fail(std::string(kInvalidNumber), true);
    while (is_digit(peek_raw())) ++cur_;
  }
  if (!is_float) {
    if (!negative) {
      n.kind = Number::unsigned_int;
      n.u = sig;
      return true;
    }
    // The magnitude may reach 2^63, one more than the largest positive value, so the minimum of
    // int64 still counts as an integer. The subtraction is done unsigned, where it wraps instead
    // of overflowing: 0 - 5 becomes 2^64 - 5, which converts to -5.
    if (sig != 0 && sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::signed_int;
      n.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // "-0" and negative integers beyond 64 bits are floating-point numbers.
  }
  n.kind = Number::floating;
  // from_chars ignores the locale and accepts a leading minus, so the span can start at the sign.
  auto r = std::from_chars(start, cur_, n.f, std::chars_format::general);
  // On a range error from_chars leaves the value untouched and does not say in which direction it
  // failed.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell an overflow from an underflow by the order of magnitude of the first non-zero digit.
    long long digits_before_point = 0, first_nonzero = -1, exp = 0, pos = 0;
    const char* p = start + (negative ? 1 : 0);
    bool after_point = false;
    for (; p < cur_ && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!after_point) ++digits_before_point;
      if (*p != '0' && first_nonzero < 0) first_nonzero = pos;
      ++pos;
    }
    if (p < cur_) {
      ++p;
      bool eneg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p < cur_; ++p) {
        // Stops growing at six digits so that an endless exponent cannot overflow the counter.
        if (exp < 100000) exp = exp * 10 + (*p - '0');
      }
      if (eneg) exp = -exp;
    }
    // A positive sum means a huge number. "1e400" gives 1 - 0 + 400 = 401 and is refused;
    // "0.001e-400" gives 1 - 3 - 400 = -402 and becomes zero, keeping its sign.
    if (first_nonzero >= 0 && digits_before_point - first_nonzero + exp > 0) return fail("number out of range", true);
    n.f = negative ? -0.0 : 0.0;
  }
  return true;
}

// Walks the same grammar as parse_number but computes nothing, so magnitude does not matter:
// "1e999" is skipped here and refused there. Also needs cur_ on a "-" or a digit.
bool Reader::skip_number() {
  if (*cur_ == '-') ++cur_;
  if (cur_ == end_) return fail(std::string(kInvalidNumber), true);
  unsigned char c = static_cast<unsigned char>(*cur_++);
  if (c == '0') {
    if (is_digit(peek_raw())) return fail_next(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_raw())) ++cur_;
  } else {
    return fail(std::string(kInvalidNumber), true);
  }
  if (peek_raw() == '.') {
    ++cur_;
    if (!is_digit(peek_raw())) return fail_next(std::string(kInvalidNumber));
    while (is_digit(peek_raw())) ++cur_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    ++cur_;
    if (peek_raw() == '+' || peek_raw() == '-') ++cur_;
    if (cur_ == end_ || !is_digit(static_cast<unsigned char>(*cur_++))) return fail(std::string(kInvalidNumber), true);
    while (is_digit(peek_raw())) ++cur_;
  }
  return true;
}

// Called once the number is consumed, so the error lies just behind it. For a u32, 5000000000 is
// an invalid value (right type, out of range), while 1.5 is an invalid type.
bool Reader::number_error(const Number& n, std::string_view expected) {
  std::string what = n.kind == Number::floating ? "invalid type: " : "invalid value: ";
  return fail(what + n.text() + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------- strings

bool Reader::hex4(std::uint32_t& v) {
  if (end_ - cur_ < 4) {
    // Moves to the end first, so that the error is placed where the input ran out rather than at
    // the escape.
    cur_ = end_;
    return fail(std::string(kEofString), true);
  }
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_val(static_cast<unsigned char>(*cur_++));
    if (h < 0) return fail(std::string(kInvalidEscape), true);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// Starts right behind the "u". Code points beyond 16 bits arrive as two escapes, so a high
// surrogate must be followed at once by a second escape holding a low one.
bool Reader::parse_unicode_escape() {
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape", true);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  if (cur_ == end_) return fail(std::string(kEofString), true);
  if (*cur_++ != '\\') return fail("unexpected end of hex escape", true);
  if (cur_ == end_) return fail(std::string(kEofString), true);
  if (*cur_++ != 'u') return fail("unexpected end of hex escape", true);
  std::uint32_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape", true);
  // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 | 0x200 = 0xF600, plus 0x10000
  // gives U+1F600.
  push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_escape() {
  if (cur_ == end_) return fail(std::string(kEofString), true);
  char c = *cur_++;
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape();
    default:
      return fail(std::string(kInvalidEscape), true);
  }
}

// Advances `p` over plain string bytes (not a quote, a backslash or a control character), eight at a
// time where it can; notes whether any byte had its high bit set.
static const char* scan_plain(const char* p, const char* end, bool& high) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::uint64_t seen = 0;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    // Sets the high bit of a byte that is a quote, a backslash or below 0x20. XOR has turned the
    // first two into zero, and 0 - 1 borrows into the high bit. A borrow may mark a neighbour as
    // well, but only next to a real stop; the byte loop below then finds the exact place.
    std::uint64_t stop = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    if (stop & highs) break;
    seen |= w;
    p += 8;
  }
  while (p < end && !kStop.stop[static_cast<unsigned char>(*p)]) seen |= static_cast<unsigned char>(*p++);
  // Adds to the caller's flag instead of overwriting it, since one string with escapes is scanned
  // in several runs.
  high = high || (seen & highs) != 0;
  return p;
}

// Starts behind the opening quote and consumes the closing one. Without escapes the result is a
// view of the input itself; with them it is a view of scratch_, which the next parse_string
// clears, so a caller that reads on must copy it first.
bool Reader::parse_string(std::string_view& out) {
  const char* start = cur_;
  bool copied = false, high = false;
  scratch_.clear();
  for (;;) {
    cur_ = scan_plain(cur_, end_, high);
    if (cur_ == end_) return fail(std::string(kEofString), true);
    char c = *cur_;
    if (c == '"') {
      if (copied) {
        // Adds the plain run since the last escape; earlier runs were added when their escape was
        // met.
        scratch_.append(start, cur_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      }
      ++cur_;
      // Checked once over the finished text, and only when a high byte was seen in the input: pure
      // ASCII needs no check, and escapes write well-formed UTF-8 themselves.
      if (high && !valid_utf8(out)) return fail("invalid unicode code point", true);
      return true;
    }
    if (c == '\\') {
      scratch_.append(start, cur_);
      copied = true;
      ++cur_;
      if (!parse_escape()) return false;
      start = cur_;
      continue;
    }
    ++cur_;
    return fail(std::string(kControl), true);
  }
}

// Checks for the closing quote, control characters and the form of escapes without building any
// text; a "u" escape needs just four hex digits here.
bool Reader::skip_string() {
  bool high = false;
  for (;;) {
    cur_ = scan_plain(cur_, end_, high);
    if (cur_ == end_) return fail(std::string(kEofString), true);
    char c = *cur_;
    if (c == '"') {
      ++cur_;
      return true;
    }
    if (c != '\\') return fail(std::string(kControl), true);
    ++cur_;
    if (cur_ == end_) return fail(std::string(kEofString), true);
    switch (*cur_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t v;
        if (!hex4(v)) return false;
        break;
      }
      default:
        return fail(std::string(kInvalidEscape), true);
    }
  }
}

// ---------------------------------------------------------------- scalar readers

bool Reader::invalid_type(std::string_view expected) {
  std::string what;
  switch (peek_raw()) {
    case 'n':
      ++cur_;
      if (!ident("ull")) return false;
      what = "null";
      break;
    case 't':
      ++cur_;
      if (!ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      ++cur_;
      if (!ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      ++cur_;
      std::string_view s;
      if (!parse_string(s)) return false;
      what = "string " + text::quoted(s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      int c = peek_raw();
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        what = n.text();
        break;
      }
      return fail_next(std::string(kExpectedValue));
    }
  }
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

bool Reader::read_string_view(std::string_view& out) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c != '"') return invalid_type("a string");
  ++cur_;
  return parse_string(out);
}

// Copies the text, so the result stays good after further reads, unlike the view from
// read_string_view.
bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v)) return false;
  out.assign(v);
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c == 't') {
    ++cur_;
    // Set before the rest of the word is checked, so out has meaning only when the call returns
    // true.
    out = true;
    return ident("rue");
  }
  if (c == 'f') {
    ++cur_;
    out = false;
    return ident("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::read_null() {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c == 'n') {
    ++cur_;
    return ident("ull");
  }
  return invalid_type("unit");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  // Judges by how the number was written, not by its worth: "1.0" and "1e2" are floating and
  // refused even though they equal integers, and so is "-0".
  if (n.kind != Number::unsigned_int || n.u > max) return number_error(n, expected);
  out = n.u;
  return true;
}

bool Reader::read_u64(std::uint64_t& out) {
  return read_unsigned(out, UINT64_MAX, "u64");
}

bool Reader::read_u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(v, 0xFFFFFFFFu, "u32")) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::read_i64(std::int64_t& out) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return invalid_type("i64");
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::signed_int) {
    out = n.i;
    return true;
  }
  // Non-negative integers arrive as unsigned_int, so they need their own check against 2^63 - 1
  // before the conversion.
  if (n.kind == Number::unsigned_int && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  return number_error(n, "i64");
}

bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  return read_value(r, out);
}
bool read_optional_bool(Reader& r, std::optional<bool>& out) {
  return read_value(r, out);
}
bool read_optional_u64(Reader& r, std::optional<std::uint64_t>& out) {
  return read_value(r, out);
}

// ---------------------------------------------------------------- containers

bool Reader::begin_array(std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c != '[') return invalid_type(expected);
  // Entered before the bracket is consumed, so that a depth error counts the bracket in its
  // column. Each successful enter is balanced by the leave in end_array.
  if (!enter()) return false;
  ++cur_;
  return true;
}

// Call with first set to true before the first element, and read one value after each call that
// sets has. The closing bracket is left in place for end_array.
bool Reader::next_element(bool& first, bool& has) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofList));
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_next("expected `,` or `]`");
  ++cur_;
  c = peek();
  // Without this, the "]" in "[1,]" would reach the element's reader and be reported as a wrong
  // value.
  if (c == ']') return fail_next("trailing comma");
  if (c < 0) return fail_next(std::string(kEofValue));
  has = true;
  return true;
}

bool Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++cur_;
    leave();
    return true;
  }
  // A comma here means that more elements follow than the caller wanted, unless a bracket comes
  // right after it.
  if (c == ',') {
    ++cur_;
    if (peek() == ']') return fail_next("trailing comma");
    return fail_next("trailing characters");
  }
  if (c < 0) return fail_next(std::string(kEofList));
  return fail_next("trailing characters");
}

bool Reader::begin_object(std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c != '{') return invalid_type(expected);
  if (!enter()) return false;
  ++cur_;
  return true;
}

// A record may be written as an object or as an array of its fields; array_form tells the caller
// which, and thereby whether to go on with next_key and end_object or with next_element and
// end_array.
bool Reader::begin_record(std::string_view name, bool& array_form) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  if (c != '{' && c != '[') return invalid_type("struct " + std::string(name));
  if (!enter()) return false;
  array_form = c == '[';
  ++cur_;
  return true;
}

// Moves to the next key of an object: handles the comma and checks the key's opening quote.
static bool key_start(Reader& r, bool& first, bool& has) {
  int c = r.peek();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c < 0) return r.fail_next(std::string(kEofObject));
  // A comma is taken only after a member. In "{,"  it stays in place and fails below as something
  // that is no key.
  if (c == ',' && !first) {
    r.bump();
    c = r.peek();
  } else if (first) {
    first = false;
  } else {
    return r.fail_next("expected `,` or `}`");
  }
  if (c == '"') {
    has = true;
    return true;
  }
  if (c == '}') return r.fail_next("trailing comma");
  if (c < 0) return r.fail_next(std::string(kEofValue));
  return r.fail_next("key must be a string");
}

bool Reader::next_key(bool& first, std::string_view& key, bool& has) {
  // key_start returns true with has unset at the closing brace and false on an error; failed_
  // tells the two apart, so the end of the object counts as success.
  if (!key_start(*this, first, has) || !has) return !failed_;
  ++cur_;
  return parse_string(key);
}

bool Reader::next_key_u64(bool& first, std::uint64_t& key, bool& has, std::uint64_t max, std::string_view expected) {
  if (!key_start(*this, first, has) || !has) return !failed_;
  ++cur_;
  // The name's text is not read as a JSON value: an empty name would take its closing quote for the
  // start of a string running on into the rest of the body.
  int c = peek_raw();
  if (c != '-' && !is_digit(c)) return fail_next(std::string(kExpectedValue));
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind != Number::unsigned_int || n.u > max) return number_error(n, expected);
  // The digits must fill the whole name: in "12a" the number stops at the "a", which is refused
  // here.
  if (peek_raw() != '"') return fail_next("expected `\"`");
  ++cur_;
  key = n.u;
  return true;
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++cur_;
    return true;
  }
  if (c < 0) return fail_next(std::string(kEofObject));
  return fail_next("expected `:`");
}

bool Reader::end_object() {
  int c = peek();
  if (c == '}') {
    ++cur_;
    leave();
    return true;
  }
  if (c == ',') return fail_next("trailing comma");
  if (c < 0) return fail_next(std::string(kEofObject));
  return fail_next("trailing characters");
}

bool Reader::fail_duplicate(std::string_view key) {
  // Called for its side effect: it moves past whitespace, so the position is that of the next
  // token.
  peek();
  return fail("duplicate field `" + std::string(key) + "`");
}

bool Reader::fail_missing(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}

bool Reader::fail_length(std::size_t found, std::string_view name, std::size_t fields) {
  // Takes the closing bracket so that the column includes it.
  if (peek() == ']') ++cur_;
  return fail("invalid length " + std::to_string(found) + ", expected struct " + std::string(name) + " with " +
              std::to_string(fields) + (fields == 1 ? " element" : " elements"));
}

// ---------------------------------------------------------------- free values

bool Reader::parse_any(Value& out) {
  int c = peek();
  if (c < 0) return fail_next(std::string(kEofValue));
  switch (c) {
    case 'n':
      ++cur_;
      out = nullptr;
      return ident("ull");
    case 't':
      ++cur_;
      out = true;
      return ident("rue");
    case 'f':
      ++cur_;
      out = false;
      return ident("alse");
    case '"': {
      ++cur_;
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++cur_;
      Value::Array items;
      bool first = true, has = false;
      for (;;) {
        if (!next_element(first, has)) return false;
        if (!has) break;
        // The element is created first and filled in place, which saves a move. The reference
        // stays good because the nested call grows its own list, not this one.
        items.emplace_back();
        if (!parse_any(items.back())) return false;
      }
      if (!end_array()) return false;
      out = std::move(items);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++cur_;
      Value::Object members;
      bool first = true, has = false;
      std::string_view k;
      for (;;) {
        if (!next_key(first, k, has)) return false;
        if (!has) break;
        // Copied because k may point into scratch_, which any string inside the member's value
        // would overwrite.
        std::string key(k);
        Value v;
        if (!colon() || !parse_any(v)) return false;
        // The last of several equal keys wins: {"a":1,"a":2} keeps 2.
        members.insert_or_assign(std::move(key), std::move(v));
      }
      if (!end_object()) return false;
      out = std::move(members);
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        // Keeps the three kinds apart, so 1 stays an integer and 1.0 a floating-point value.
        if (n.kind == Number::unsigned_int)
          out = n.u;
        else if (n.kind == Number::signed_int)
          out = n.i;
        else
          out = n.f;
        return true;
      }
      return fail_next(std::string(kExpectedValue));
  }
}

bool Reader::read_value(Value& out) {
  return parse_any(out);
}

// Skips one value without recursion and without a nesting limit: the open brackets are kept on a
// stack of bytes.
bool Reader::skip_value() {
  // In strict mode a skipped value must pass the same checks as one that is read, including text,
  // number range and depth, at the price of building it.
  if (strict_skip_) {
    Value ignored;
    return parse_any(ignored);
  }
  std::string stack;
  for (;;) {
    int c = peek();
    if (c < 0) return fail_next(std::string(kEofValue));
    bool opened = false;
    switch (c) {
      case 'n':
        ++cur_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++cur_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++cur_;
        if (!ident("alse")) return false;
        break;
      case '"':
        ++cur_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        ++cur_;
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_next(std::string(kExpectedValue));
    }
    // After a value (or an opening bracket): close what ends here, then find the next value.
    bool accept_comma = !opened;
    // For "[1,2]" the opening bracket leaves accept_comma false, so the 1 may follow at once.
    // After it a comma is required and taken, and after the 2 the bracket pops the stack, which is
    // then empty: done.
    for (;;) {
      // Also the way out for a plain scalar, which never pushed anything.
      if (stack.empty()) return true;
      char frame = stack.back();
      int d = peek();
      if (d < 0) return fail_next(std::string(frame == '[' ? kEofList : kEofObject));
      if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
        ++cur_;
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (d != ',') return fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++cur_;
      }
      // In an object the key and its colon are taken here, so the outer loop meets a value in
      // either kind of container.
      if (frame == '{') {
        d = peek();
        if (d < 0) return fail_next(std::string(kEofObject));
        if (d != '"') return fail_next("key must be a string");
        ++cur_;
        if (!skip_string()) return false;
        d = peek();
        if (d < 0) return fail_next(std::string(kEofObject));
        if (d != ':') return fail_next("expected `:`");
        ++cur_;
      }
      break;
    }
  }
}

std::expected<Value, Error> parse_value(std::string_view body) {
  Reader r(body);
  Value v;
  // finish runs only after a successful read, so text behind a complete value is an error and a
  // failed read keeps its own.
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

}  // namespace norvane::json
