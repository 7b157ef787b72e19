/*
 * Checks the JSON reader, writer and record engine against exact texts: what a body reads as, or
 * the full error message with its line and column. Small record structs are fed to `parse` through
 * tables of bodies, and a helper turns a failed read into the text to compare. Free values,
 * written output, a key-by-key object walk and random round trips follow. The tests share no
 * state. Expected columns are byte counts taken from the literal bodies, so adding or removing a
 * byte in a body shifts the column that goes with it.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <random>

namespace norvane::json {
namespace {

// One required unsigned field, the smallest record that can show missing, duplicate, mistyped and
// out-of-range input. Keys other than `count` take the skipping path, so this record also tests
// how skipped values are checked.
struct Count {
  std::uint64_t count = 0;
  static constexpr std::string_view json_name = "Count";
  static constexpr auto json_fields() { return std::tuple{required("count", &Count::count)}; }
};

// An `optional` field may be missing or null in the object form, but it still needs its element in
// the array form: `{}` reads as none while `[]` is an invalid length.
struct OptK {
  std::optional<std::string> k;
  static constexpr std::string_view json_name = "OptK";
  static constexpr auto json_fields() { return std::tuple{optional("k", &OptK::k)}; }
};

// A required field followed by defaulted ones, so the array form may stop early. `c` is a
// std::optional declared `defaulted` rather than `optional`; that is what lets `[1]` leave it out.
// Without `omit_none` it is written as null when none.
struct Tail {
  std::uint64_t a = 0;
  bool b = true;
  std::optional<std::string> c;
  static constexpr std::string_view json_name = "Tail";
  static constexpr auto json_fields() {
    return std::tuple{required("a", &Tail::a), defaulted("b", &Tail::b), defaulted("c", &Tail::c)};
  }
};

struct Signed {
  std::int64_t cursor = 0;
  static constexpr std::string_view json_name = "Signed";
  static constexpr auto json_fields() { return std::tuple{required("cursor", &Signed::cursor)}; }
};

// Holds a kept value one level down, so the nesting limit can be measured with the record itself
// counted as a level.
struct Free {
  Value v;
  static constexpr std::string_view json_name = "Free";
  static constexpr auto json_fields() { return std::tuple{required("v", &Free::v)}; }
};

// Two required fields of different kinds: which missing one is reported follows declaration order,
// and the inner list has its own element range and comma errors.
struct Two {
  std::string first;
  std::vector<std::uint32_t> second;
  static constexpr std::string_view json_name = "Two";
  static constexpr auto json_fields() {
    return std::tuple{required("first", &Two::first), required("second", &Two::second)};
  }
};

// The error text of reading `body` as T. A body that reads gives "(read)" instead, so an
// unexpected success shows up as a plain text mismatch and error() is not called on a result that
// holds a value.
template <class T>
std::string error_of(std::string_view body) {
  auto r = parse<T>(body);
  if (r) return "(read)";
  return r.error().text();
}

// One row: with `value` set the body must read as that count and `error` is ignored; with none,
// `error` is the complete text including its position.
struct CountCase {
  std::string body;
  std::optional<std::uint64_t> value;  // none: an error
  std::string error;
};

TEST(JsonRecord, CountTable) {
  const CountCase cases[] = {
      {R"({"count":3})", 3, ""},
      {"{\"count\":3}\n  ", 3, ""},
      {" \t\r\n{ \"count\" : 3 }", 3, ""},
      {R"({"count":3} x)", {}, "trailing characters at line 1 column 13"},
      {R"({"Count":3})", {}, "missing field `count` at line 1 column 11"},
      {R"({"count":3,"count":4})", {}, "duplicate field `count` at line 1 column 18"},
      {R"({"count":1, "count" :2})", {}, "duplicate field `count` at line 1 column 20"},
      {R"({"count":1,"count":[)", {}, "duplicate field `count` at line 1 column 18"},
      {R"({"count":3,"extra":{"a":[1,2,null]}})", 3, ""},
      {R"({"c\u006funt":3})", 3, ""},
      {"[3]", 3, ""},
      {"[]", {}, "invalid length 0, expected struct Count with 1 element at line 1 column 2"},
      {"[3,4]", {}, "trailing characters at line 1 column 4"},
      {"[3,]", {}, "trailing comma at line 1 column 4"},
      {R"({"count":-1})", {}, "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"count":1.0})", {}, "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"count":1e3})", {}, "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
      {R"({"count":-0})", {}, "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"({"count":"3"})", {}, "invalid type: string \"3\", expected u64 at line 1 column 12"},
      {R"({"count":18446744073709551616})",
       {},
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {R"({"count":18446744073709551615})", 18446744073709551615ull, ""},
      {R"({"count":1e400})", {}, "number out of range at line 1 column 14"},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {"   ", {}, "EOF while parsing a value at line 1 column 3"},
      {"\n", {}, "EOF while parsing a value at line 2 column 0"},
      {"null", {}, "invalid type: null, expected struct Count at line 1 column 4"},
      {"true", {}, "invalid type: boolean `true`, expected struct Count at line 1 column 4"},
      {"\"x\"", {}, "invalid type: string \"x\", expected struct Count at line 1 column 3"},
      {"-5", {}, "invalid type: integer `-5`, expected struct Count at line 1 column 2"},
      {"2.5", {}, "invalid type: floating point `2.5`, expected struct Count at line 1 column 3"},
      {"x", {}, "expected value at line 1 column 1"},
      {"nul", {}, "EOF while parsing a value at line 1 column 3"},
      {R"({"count":3,})", {}, "trailing comma at line 1 column 12"},
      {R"({"count":3 "x":1})", {}, "expected `,` or `}` at line 1 column 12"},
      {R"({"count" 3})", {}, "expected `:` at line 1 column 10"},
      {R"({"count":})", {}, "expected value at line 1 column 10"},
      {R"({"count":3)", {}, "EOF while parsing an object at line 1 column 10"},
      {R"({"count":3,)", {}, "EOF while parsing a value at line 1 column 11"},
      {R"({"cou)", {}, "EOF while parsing a string at line 1 column 5"},
      {"{3:1}", {}, "key must be a string at line 1 column 2"},
      {R"({"count":01})", {}, "invalid number at line 1 column 11"},
      {R"({"count":1.})", {}, "invalid number at line 1 column 12"},
      {R"({"count":-})", {}, "invalid number at line 1 column 11"},
      {R"({"count":3,"x":tru})", {}, "expected ident at line 1 column 19"},
      {R"({"count":3,"x":"\q"})", {}, "invalid escape at line 1 column 18"},
      {R"({"count":3,"x":"\ud800"})", 3, ""},  // a skipped string is only checked for its grammar
      {R"({"count":3,"x":[1,]})", {}, "expected value at line 1 column 19"},
      {R"({"count":3,"x":{"a":1,}})", {}, "key must be a string at line 1 column 23"},
      {R"({"count":3,"x":[1 2]})", {}, "expected `,` or `]` at line 1 column 19"},
      {R"({"count":3,"x":1e400})", 3, ""},
      {"{\"count\":3,\"x\":\"a\x01\"}",
       {},
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"\n{\"count\":x}", {}, "expected value at line 2 column 10"},
  };
  for (const auto& c : cases) {
    auto r = parse<Count>(c.body);
    if (c.value) {
      // The streamed message is evaluated only when the assertion fails, so error() is reached
      // only when there is an error. The assertion must also come before the dereference below.
      ASSERT_TRUE(r) << c.body << " -> " << r.error().text();
      EXPECT_EQ(r->count, *c.value) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

// A body that ends inside a number: a value being read says the value was cut short, wherever the
// number stopped (after its sign, its point or its exponent mark); a value skipped under an unknown
// key only checks its grammar and calls the number invalid.
TEST(JsonRecord, NumberCutShortAtTheEnd) {
  // Each column equals the length of the body: `{"count":-` is 10 bytes. With a byte after the
  // sign, as in `{"count":-}`, the text is "invalid number" instead, so the end of input has to be
  // told apart from a wrong byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"count":-)", "EOF while parsing a value at line 1 column 10"},
      {R"({"count":1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"count":1e)", "EOF while parsing a value at line 1 column 11"},
      {R"({"count":1e-)", "EOF while parsing a value at line 1 column 12"},
      {R"({"count":  -)", "EOF while parsing a value at line 1 column 12"},
      {"[-", "EOF while parsing a value at line 1 column 2"},
      {R"({"count":3,"x":-)", "invalid number at line 1 column 16"},
      {R"({"count":3,"x":1.)", "invalid number at line 1 column 17"},
      {R"({"count":3,"x":1e)", "invalid number at line 1 column 17"},
  };
  // A complete number under `k` would be a type error. The cut number is reported first because it
  // has to be scanned before it can be named in such an error.
  for (const auto& [body, error] : cases) EXPECT_EQ(error_of<Count>(body), error) << body;
  // The same where the number is the wrong type or a free value.
  EXPECT_EQ(error_of<OptK>(R"({"k":-)"), "EOF while parsing a value at line 1 column 6");
  EXPECT_EQ(error_of<Signed>(R"({"cursor":-)"), "EOF while parsing a value at line 1 column 11");
  EXPECT_EQ(parse_value("-").error().text(), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(parse_value("[1,-").error().text(), "EOF while parsing a value at line 1 column 4");
}

TEST(JsonRecord, OptionalAndStrings) {
  struct Case {
    std::string body;
    std::optional<std::string> k;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"k":null})", {}, ""},
      {"{}", {}, ""},
      {R"({"k":"v"})", "v", ""},
      {"[null]", {}, ""},
      {R"(["v"])", "v", ""},
      {"[]", {}, "invalid length 0, expected struct OptK with 1 element at line 1 column 2"},
      {R"({"k":null,"k":"x"})", {}, "duplicate field `k` at line 1 column 13"},
      {R"({"k":1})", {}, "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"k":nil})", {}, "expected ident at line 1 column 7"},
      {R"({"k":"a\"b\\c\/d\b\f\n\r\t"})", std::string("a\"b\\c/d\b\f\n\r\t"), ""},
      {R"({"k":"\u00e9\u20ac\ud83d\ude00"})", std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), ""},
      {R"({"k":"\u0000"})", std::string(1, '\0'), ""},
      {"{\"k\":\"\xc3\xa9\"}", std::string("\xc3\xa9"), ""},
      {R"({"k":"\ud800"})", {}, "unexpected end of hex escape at line 1 column 13"},
      {R"({"k":"\ud800\n"})", {}, "unexpected end of hex escape at line 1 column 14"},
      {R"({"k":"\ud800\u0041"})", {}, "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"k":"\udc00"})", {}, "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"k":"\u12"})", {}, "invalid escape at line 1 column 11"},
      {R"({"k":"\u12)", {}, "EOF while parsing a string at line 1 column 10"},
      {"{\"k\":\"a\x01\"}", {}, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"k\":\"\xff\"}", {}, "invalid unicode code point at line 1 column 8"},
      {"{\"k\":\"\xed\xa0\x80\"}", {}, "invalid unicode code point at line 1 column 10"},
      {R"({"k":"abc)", {}, "EOF while parsing a string at line 1 column 9"},
      {R"({"k":"a\"b"} )", std::string("a\"b"), ""},
      {R"({"k":5,"k":"x"})", {}, "invalid type: integer `5`, expected a string at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse<OptK>(c.body);
    // An empty `error` marks a row that must read, because a none in `k` is itself a valid result
    // here and can't signal failure.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << " -> " << r.error().text();
      EXPECT_EQ(r->k, c.k) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

TEST(JsonRecord, ArrayFormDefaultedTail) {
  // The array ends after `a`, so `b` and `c` keep the values set in the struct: true and none.
  auto one = parse<Tail>("[1]");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->a, 1u);
  EXPECT_TRUE(one->b);
  EXPECT_FALSE(one->c);
  auto full = parse<Tail>(R"([1,false,"x"])");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->b);
  EXPECT_EQ(full->c, "x");
  auto obj = parse<Tail>(R"({"a":2})");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->b);
  // Reading stops after the last declared field, so the fourth element is reported as trailing
  // characters at its own byte, the 14th.
  EXPECT_EQ(error_of<Tail>(R"([1,false,"x",2])"), "trailing characters at line 1 column 14");
  // Defaulted covers a missing key, not a null: `b` is a plain bool and its reader refuses null.
  EXPECT_EQ(error_of<Tail>(R"({"a":1,"b":null})"), "invalid type: null, expected a boolean at line 1 column 15");
  // The text counts all 3 declared elements, although `[1]` alone would be enough.
  EXPECT_EQ(error_of<Tail>("[]"), "invalid length 0, expected struct Tail with 3 elements at line 1 column 2");
  EXPECT_EQ(error_of<Tail>("[1,,]"), "expected value at line 1 column 4");
  EXPECT_EQ(error_of<Tail>("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(error_of<Two>(R"({"second":[]})"), "missing field `first` at line 1 column 13");
  EXPECT_EQ(error_of<Two>("{}"), "missing field `first` at line 1 column 2");
  // The found length is the index of the first field without an element: `first` took index 0, so
  // `second` fails with length 1.
  EXPECT_EQ(error_of<Two>(R"(["a"])"), "invalid length 1, expected struct Two with 2 elements at line 1 column 5");
  // 4294967296 is 2^32, one above the largest 32-bit unsigned value. It is still an integer to the
  // reader, hence "invalid value" and not "invalid type".
  EXPECT_EQ(error_of<Two>(R"(["a",[4294967296]])"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 16");
  EXPECT_EQ(error_of<Two>(R"(["a",null])"), "invalid type: null, expected a sequence at line 1 column 9");
  EXPECT_EQ(error_of<Two>(R"(["a",[1,]])"), "trailing comma at line 1 column 9");
  // A container in the wrong place is refused without consuming its bracket, so the column is 1,
  // the outer bracket alone. A mistyped scalar is consumed first and reports its end.
  EXPECT_EQ(error_of<Two>(R"([["a"],[]])"), "invalid type: sequence, expected a string at line 1 column 1");
}

TEST(JsonRecord, SignedIntegers) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> value;
    std::string error;
  };
  // The two ends of the range fail differently. 9223372036854775808 is one too large for i64 but
  // fits the unsigned form, so it is an integer of invalid value; -9223372036854775809 fits
  // neither integer form, becomes a double and is a type error. 1e-400 underflows to 0.0 and so
  // gives a type error, unlike 1e400, which is out of range.
  const Case cases[] = {
      {R"({"cursor":-1})", -1, ""},
      {R"({"cursor":9223372036854775807})", 9223372036854775807LL, ""},
      {R"({"cursor":-9223372036854775808})", INT64_MIN, ""},
      {R"({"cursor":9223372036854775808})",
       {},
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"cursor":-9223372036854775809})",
       {},
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 30"},
      {R"({"cursor":2.5})", {}, "invalid type: floating point `2.5`, expected i64 at line 1 column 13"},
      {R"({"cursor":1e-400})", {}, "invalid type: floating point `0.0`, expected i64 at line 1 column 16"},
      {R"({"cursor":"12"})", {}, "invalid type: string \"12\", expected i64 at line 1 column 14"},
      {R"({"cursor":[1]})", {}, "invalid type: sequence, expected i64 at line 1 column 10"},
      {R"({"cursor":{}})", {}, "invalid type: map, expected i64 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = parse<Signed>(c.body);
    if (c.value) {
      ASSERT_TRUE(r) << c.body << " -> " << r.error().text();
      EXPECT_EQ(r->cursor, *c.value);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

// `levels` opening brackets followed by as many closing ones: 3 gives `[[[]]]`.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonRecord, NestingLimit) {
  // The record is the first level: 126 arrays inside it make 127 levels.
  EXPECT_TRUE(parse<Free>(R"({"v":)" + nested(126) + "}"));
  // The 128th level is refused as it opens: `{"v":` is 5 bytes and the 127th bracket inside it is
  // byte 132.
  EXPECT_EQ(error_of<Free>(R"({"v":)" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
  // Skipped values have no limit, and skipping does not recurse.
  const int million = 1000000;
  // A million levels would exhaust the call stack if skipping recursed, so this guards the
  // loop-based skip as well as the absence of a limit.
  EXPECT_TRUE(parse<Count>(R"({"count":1,"x":)" + nested(million) + "}"));
  // The 15 bytes before the brackets plus all the brackets: the error comes at the end of the
  // text, not at some depth.
  EXPECT_EQ(error_of<Count>(R"({"count":1,"x":)" + std::string(million, '[')),
            "EOF while parsing a list at line 1 column " + std::to_string(15 + million));
}

TEST(JsonValue, ReadAndDescribe) {
  // The second `a` replaces the first, and keys come back in byte order rather than input order,
  // which the written form below shows.
  auto v = parse_value(R"( {"b":[1,-2,2.5,"s",true,null],"a":{},"a":{"x":1}} )");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(to_json(*v), R"({"a":{"x":1},"b":[1,-2,2.5,"s",true,null]})");
  const auto* b = v->find("b");
  ASSERT_TRUE(b && b->if_array());
  const auto& items = *b->if_array();
  const std::string described[] = {"integer `1`",  "integer `-2`",   "floating point `2.5`",
                                   "string \"s\"", "boolean `true`", "null"};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(describe(items[i]), described[i]);
  // Byte order, not alphabetical order: the empty key comes first, then `Z` (0x5A), `z` (0x7A) and
  // the two-byte character starting with 0xC3.
  EXPECT_EQ(to_json(Value(Value::Object{{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}, {"", 4}})),
            "{\"\":4,\"Z\":3,\"z\":2,\"\xc3\xa9\":1}");
  // A non-negative integer is kept as unsigned whatever its C++ type. Equality also compares which
  // alternative is held, so without that rule a signed 5 would differ from an unsigned 5.
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(5LL), Value(5u));
  EXPECT_EQ(to_json(Value(-1LL)), "-1");
  EXPECT_EQ(Value(-1).as_i64(), -1);
  // 2^63 is one above the signed maximum, so there is no signed view of it.
  EXPECT_EQ(Value(std::uint64_t{1} << 63).as_i64(), std::nullopt);
  EXPECT_EQ(describe(Value(Value::Array{})), "sequence");
  EXPECT_EQ(describe(Value(Value::Object{})), "map");
  EXPECT_EQ(describe(Value("a\"\\\n\x01")), "string \"a\\\"\\\\\\n\\u{1}\"");
  // Kept values name the trailing comma; the same slip in a skipped value is reported as "expected
  // value" instead.
  EXPECT_EQ(parse_value("[1,]").error().text(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse_value("{\"a\":1,}").error().text(), "trailing comma at line 1 column 8");
  EXPECT_EQ(parse_value("[1] [").error().text(), "trailing characters at line 1 column 5");
  // Here the outermost array is the first level, so 127 arrays pass, against 126 inside a record.
  EXPECT_EQ(parse_value(nested(128)).error().text(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_value(nested(127)));
}

// A comma stands only between two members or two elements; where a key or a value should come, the
// reader names what it expected. A record read from an array stops at its last field, so what
// follows that is "trailing".
TEST(JsonValue, MisplacedSeparatorsAreRefused) {
  struct Case {
    std::string_view text, error;
    std::string_view record_error = {};  // when reading a record fails otherwise
  };
  // Rows with a third text are arrays, where a one-field record diverges from a free value. In
  // `[1,,2]` the record is complete after the 1, so the second comma is trailing; in `[[,]]` the
  // inner bracket already has the wrong type for a u64, before its contents are looked at.
  const Case cases[] = {
      {R"({,"a":1})", "key must be a string at line 1 column 2"},
      {R"({"a":1,,"b":2})", "key must be a string at line 1 column 8"},
      {R"({:1})", "key must be a string at line 1 column 2"},
      {R"({1:1})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"a",1})", "expected `:` at line 1 column 5"},
      {R"({"a":,1})", "expected value at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1:2})", "expected `,` or `}` at line 1 column 7"},
      {R"({"a":{,}})", "key must be a string at line 1 column 7"},
      {R"({"a":[,]})", "expected value at line 1 column 7"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[,]", "expected value at line 1 column 2"},
      {",", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4", "trailing characters at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", "trailing characters at line 1 column 4"},
      {"[1:2]", "expected `,` or `]` at line 1 column 3", "trailing characters at line 1 column 3"},
      {"[[,]]", "expected value at line 1 column 3", "invalid type: sequence, expected u64 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = parse_value(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
    // In the object rows the keys are unknown to this record, so their values go through skipping.
    // Both paths must therefore give the same text for the same misplaced separator.
    EXPECT_EQ(error_of<Count>(c.text), c.record_error.empty() ? c.error : c.record_error) << c.text;
  }
}

// Strings are scanned in blocks of bytes; a special byte must be found wherever it stands.
TEST(JsonValue, SpecialBytesAtEveryOffset) {
  // Tries each position k in strings of 0 to 23 ordinary bytes, so the special byte falls at the
  // start, inside and at the end of a block, and in the leftover bytes after the last one.
  for (std::size_t n = 0; n < 24; ++n) {
    for (std::size_t k = 0; k <= n; ++k) {
      // Different letters on the two sides make a byte lost, repeated or moved across the special
      // one visible in the comparison.
      const std::string head(k, 'a'), tail(n - k, 'b');
      auto escaped = parse_value("\"" + head + "\\\"" + tail + "\"");
      ASSERT_TRUE(escaped);
      EXPECT_EQ(*escaped->if_string(), head + "\"" + tail);
      auto accented = parse_value("\"" + head + "\xc3\xa9" + tail + "\"");
      ASSERT_TRUE(accented);
      EXPECT_EQ(*accented->if_string(), head + "\xc3\xa9" + tail);
      // With n = 3 and k = 1 the control character is byte 3 (the quote, one `a`, itself), so the
      // column follows k.
      EXPECT_EQ(
          parse_value("\"" + head + "\x1f" + tail + "\"").error().text(),
          "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(k + 2));
      // This column depends on n and not on k, because the encoding is checked once the closing
      // quote is consumed: for n = 3 that is quote, 3 letters, the bad byte and quote, 6 bytes in
      // all.
      EXPECT_EQ(parse_value("\"" + head + "\xff" + tail + "\"").error().text(),
                "invalid unicode code point at line 1 column " + std::to_string(n + 3));
      EXPECT_EQ(parse_value("\"" + head + tail).error().text(),
                "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
    }
  }
}

TEST(JsonValue, StringsFromArray) {
  EXPECT_EQ(strings_from_array(*parse_value(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(strings_from_array(*parse_value("[]")), std::vector<std::string>{});
  // The value was parsed earlier and carries no offsets, so the text has no "at line" part.
  EXPECT_EQ(strings_from_array(*parse_value(R"(["a",1])")).error().text(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(strings_from_array(*parse_value("null")).error().text(), "invalid type: null, expected a sequence");
}

// The value is written out as JSON and parsed again; a position in that temporary text would mean
// nothing to the caller, so line and column are reset to 0 and drop out of the text.
TEST(JsonValue, FromValueHasNoPosition) {
  auto ok = from_value<Count>(*parse_value(R"({"count":4})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 4u);
  EXPECT_EQ(from_value<Count>(*parse_value(R"({"count":"4"})")).error().text(),
            "invalid type: string \"4\", expected u64");
}

TEST(JsonWriter, Golden) {
  Writer w;
  w.string(std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(w.out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  // Whole doubles keep a `.0`, since a bare `1` would be read back as an unsigned integer. The
  // rows at 1e15 and 1e16, and at 1e-5 and 1e-6, pin down where plain digits give way to an
  // exponent.
  const std::pair<double, std::string> floats[] = {
      {1.0, "1.0"},       {2.5, "2.5"},      {-0.5, "-0.5"}, {1e16, "1e16"},       {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.5e300, "1.5e300"}, {0.1, "0.1"}};
  for (const auto& [d, text] : floats) EXPECT_EQ(to_json(Value(d)), text);
  Tail t;
  t.a = 7;
  EXPECT_EQ(to_json(t), R"({"a":7,"b":true,"c":null})");
  t.c = "x";
  EXPECT_EQ(to_json(t), R"({"a":7,"b":true,"c":"x"})");
  Two two{"f", {1, 2}};
  EXPECT_EQ(to_json(two), R"({"first":"f","second":[1,2]})");
}

TEST(JsonWriter, CheckedWritingRefusesTextThatIsNotUtf8) {
  // The refused rows cover distinct ways to break UTF-8: a byte that can't occur, a missing
  // continuation byte, U+D800 encoded directly, `/` spread over two bytes, and U+110000, the first
  // value past the end of Unicode.
  const struct {
    std::string first;
    bool refused;
  } cases[] = {
      {"plain", false},
      {"\xc3\xa9\xf0\x9f\x98\x80", false},
      {"", false},
      {"bad\xff", true},
      {"\xc3", true},              // cut short
      {"\xed\xa0\x80", true},      // a surrogate
      {"\xc0\xaf", true},          // an overlong form
      {"\xf4\x90\x80\x80", true},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const Two two{c.first, {1}};
    auto text = to_json_checked(two);
    // The unchecked writer still produces text for a refused value, which is why it can be used
    // for the message and in the branches below.
    EXPECT_EQ(!text, c.refused) << to_json(two);
    if (text) {
      EXPECT_EQ(*text, to_json(two));
      EXPECT_TRUE(parse<Two>(*text));
    } else {
      EXPECT_FALSE(parse<Two>(to_json(two))) << "the reader takes what the checked writer refuses";
      EXPECT_EQ(text.error().text(), "a text in it isn't valid UTF-8");
    }
  }
}

// A request line read member by member: `id` at once, every other member kept in order, then the
// keys checked after the closing brace. The building blocks must give the texts and columns of the
// request reader.
std::string read_request(std::string_view line) {
  Reader r(line);
  // Doubles as the seen flag: a value here when `id` comes up again means a duplicate.
  std::optional<std::int64_t> id;
  std::vector<std::pair<std::string, Value>> kept;
  // Runs after the whole line was consumed, so its errors are placed at the end of the line. The
  // checks go in a fixed order (`id`, `op`, `text`, `workspace`), whatever the order of keys in
  // the line.
  auto done = [&]() -> std::string {
    if (!id) {
      r.fail_missing("id");
      return r.error().text();
    }
    const Value* op = nullptr;
    const Value* workspace = nullptr;
    const Value* text = nullptr;
    // Later matches overwrite earlier ones, so a repeated key other than `id` takes its last
    // value. The pointers refer into `kept`, which must not grow while they are in use.
    for (const auto& [k, v] : kept) {
      if (k == "op") op = &v;
      if (k == "workspace") workspace = &v;
      if (k == "text") text = &v;
    }
    if (!op) {
      r.fail_missing("op");
      return r.error().text();
    }
    if (text) {
      auto b = from_value<bool>(*text);
      if (!b) {
        // The converted value's error has no position, so its message is recorded again in the
        // reader: for a null `text` in a 35-byte line the column is 35, the end of the line and
        // not the null.
        r.fail(b.error().message);
        return r.error().text();
      }
    }
    // Only the presence of `workspace` is checked; a value of any type, null included, satisfies
    // it.
    if (*op == Value("refresh") && !workspace) {
      r.fail_missing("workspace");
      return r.error().text();
    }
    return "id " + std::to_string(*id);
  };
  // Unlike a record, this accepts no array form: `[1]` is refused at column 0 with nothing
  // consumed.
  if (!r.begin_object("struct Request")) return r.error().text();
  bool first = true, has = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(first, key, has)) return r.error().text();
    if (!has) break;
    // Read on the spot, so a bad `id` is reported at its own column, for example 9 for
    // `{"id":2.5`.
    if (key == "id") {
      if (id) {
        r.fail_duplicate(key);
        return r.error().text();
      }
      std::int64_t v = 0;
      if (!r.colon() || !r.read_i64(v)) return r.error().text();
      id = v;
      continue;
    }
    // The key view is valid until the next string is read, and reading the value may read strings,
    // so the name is copied first.
    std::string name(key);
    Value v;
    // Kept values count toward the nesting limit even under keys nobody uses, whereas a record
    // would skip them without one.
    if (!r.colon() || !r.read_value(v)) return r.error().text();
    kept.emplace_back(std::move(name), std::move(v));
  }
  // Trailing characters are looked for before the keys are checked, so they take precedence over a
  // missing field.
  if (!r.end_object() || !r.finish()) return r.error().text();
  return done();
}

TEST(JsonObjectWalk, RequestLineTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"transfers","id":5})", "id 5"},
      {R"({"id":-3,"op":"welcome"})", "id -3"},
      {R"({"id":1,"op":"refresh"})", "missing field `workspace` at line 1 column 23"},
      {R"({"op":"nothing"})", "missing field `id` at line 1 column 16"},
      {R"({"id":1})", "missing field `op` at line 1 column 8"},
      {R"({"id":9223372036854775808,"op":"welcome"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"id":2.5,"op":"welcome"})", "invalid type: floating point `2.5`, expected i64 at line 1 column 9"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"op":"welcome","text":null})", "invalid type: null, expected a boolean at line 1 column 35"},
      {"[1]", "invalid type: sequence, expected struct Request at line 1 column 0"},
      {R"({"id":1,"op":"welcome"}x)", "trailing characters at line 1 column 24"},
      {R"({"id":1,"op":"welcome","extra":[1,{"a":null}]})", "id 1"},
      {R"({"id":1,"op":"welcome","x":)" + nested(126) + "}", "id 1"},
      {R"({"id":1,"op":"welcome","x":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 154"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(read_request(line), expected) << line;
}

// Random values written and read back give the same value.
Value random_value(std::mt19937_64& rng, int depth) {
  // Beyond depth 4 only the six scalar kinds are drawn, which ends the recursion and keeps the
  // nesting at five containers or fewer, far below the reader's limit.
  int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<std::uint64_t>(rng());
    case 3:
      // Setting the top bit makes the result negative, so this kind covers the signed alternative;
      // non-negative integers come from the case above.
      return static_cast<std::int64_t>(rng() | (1ull << 63));
    case 4:
      // An integer from -500000 to 499999 scaled by a power of two from -100 to 99: finite
      // throughout, which matters because a non-finite double is written as null and would not
      // come back equal.
      return std::ldexp(static_cast<double>(rng() % 1000000) - 500000, static_cast<int>(rng() % 200) - 100);
    case 5: {
      std::string s;
      for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
        const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x7f", " "};
        s += pieces[rng() % 9];
      }
      return s;
    }
    case 6: {
      Value::Array a;
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    // Keys are drawn from `k0` to `k4`, so two draws may collide and the object may end up with
    // fewer members than were drawn.
    default: {
      Value::Object o;
      for (int i = static_cast<int>(rng() % 4); i > 0; --i)
        o["k" + std::to_string(rng() % 5)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonValue, WriteThenReadRoundTrips) {
  // A fixed seed gives the same sequence on each run, so a failing value can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    Value v = random_value(rng, 0);
    auto text = to_json(v);
    auto back = parse_value(text);
    ASSERT_TRUE(back) << text << " -> " << back.error().text();
    // Equality includes the alternative held, so a double that came back as an integer of the same
    // size would fail here.
    EXPECT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace norvane::json
