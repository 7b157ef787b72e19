/*
 * Checks request reading from the outside: lines go through Request::from_line and come back as a
 * typed op or as an exact error text, position included. A parameter table pairs bad lines with
 * their error and with the id that lenient_id finds in them; the plain tests cover good lines,
 * required keys, nesting depth and the lenient id alone. The op names, the count 26 and the good
 * lines are written out by hand, so a new op in Op needs changes to kAllOps, to the index error
 * and to the cases of EveryOpByNameWithItsKeys.
 */
#include "daemon/messages/request.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace norvane::daemon::messages {
namespace {

// A line that is accepted gives "read as NAME" in place of an error, so an unexpected success
// shows up as a plain text mismatch that names the op.
std::string failure(std::string_view line) {
  auto r = Request::from_line(line);
  return r ? std::string("read as ") + std::string(op_name(r->op)) : r.error();
}

// The streamed error is evaluated only when the check fails, which is when there is an error to
// read. After a failure the caller gets a default Op, an empty Command, and its test runs on.
Op read_op(std::string_view line) {
  auto r = Request::from_line(line);
  EXPECT_TRUE(r) << line << ": " << r.error();
  return r ? r->op : Op{};
}

struct FailureCase {
  std::string_view line;
  // The whole text with its position, compared exactly.
  std::string_view error;
  // What lenient_id must return for the same line. It can be nonzero although from_line failed,
  // since a wrong op or key does not spoil an integer `id` in well-formed JSON.
  std::int64_t reply_id;
};

class RequestFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RequestFailures, GiveTheReadersTextAndTheLenientId) {
  EXPECT_EQ(failure(GetParam().line), GetParam().error);
  EXPECT_EQ(lenient_id(GetParam().line), GetParam().reply_id);
}

// In the order of Op, because the error lists the names by index. Renaming or moving an op breaks
// the comparison until this text follows.
constexpr std::string_view kAllOps =
    "`command`, `subscribe`, `tree`, `refresh`, `api`, `welcome`, `probe`, `login`, `setup`, `trust`, `logout`, "
    "`submitPreview`, `transfers`, `cancel`, `moveWorkspace`, `backupDownload`, `backupUpload`, `buildUpload`, "
    "`buildDownload`, `buildDiscard`, `mkdir`, `list`, `health`, `import`, `job`, `restart`";

std::string unknown(std::string_view name, int column) {
  return "unknown variant `" + std::string(name) + "`, expected one of " + std::string(kAllOps) + " at line 1 column " +
         std::to_string(column);
}

// Names match by exact case, so "Refresh" is unknown. The column is the length of the whole line,
// 23 characters. FailureCase holds views, so this text needs an object that outlives the table; a
// temporary from unknown() would leave the view dangling.
const std::string kUnknownRefresh = unknown("Refresh", 23);

// The column tells which pass failed. Errors about `id` are placed where the reader met them: a
// second `id` in `{"id":4,"id"` gives column 12. Errors about the op and its keys are placed at
// the end of the object, so the second `op` is reported at column 36, the line's length. For the
// reply id, the later of two `id` keys counts, giving 5, and JSON that is broken anywhere gives 0,
// even when a good `id` came first, as in the `\q` line.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestFailures,
    ::testing::Values(
        FailureCase{R"({"id":1,"op":"refresh"})", "missing field `workspace` at line 1 column 23", 1},
        FailureCase{R"({"id":1,"op":"login"})", "missing field `server` at line 1 column 21", 1},
        FailureCase{R"({"id":1,"op":"Refresh"})", kUnknownRefresh, 1},
        FailureCase{R"({"id":2,"op":26})",
                    "invalid value: integer `26`, expected variant index 0 <= i < 26 at "
                    "line 1 column 16",
                    2},
        FailureCase{R"({"id":2,"op":-1})",
                    "invalid type: integer `-1`, expected variant identifier at line 1 "
                    "column 16",
                    2},
        FailureCase{R"({"id":2,"op":true})",
                    "invalid type: boolean `true`, expected variant identifier at line 1 "
                    "column 18",
                    2},
        FailureCase{R"({"id":9223372036854775808,"op":"welcome"})",
                    "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25", 0},
        FailureCase{R"({"id":2.5,"op":"welcome"})",
                    "invalid type: floating point `2.5`, expected i64 at line 1 "
                    "column 9",
                    0},
        FailureCase{R"({"id":"7","op":"welcome"})", "invalid type: string \"7\", expected i64 at line 1 column 9", 0},
        FailureCase{R"({"op":"nothing"})", "missing field `id` at line 1 column 16", 0},
        FailureCase{R"({"op":"welcome"})", "missing field `id` at line 1 column 16", 0},
        FailureCase{R"({"id":4,"op":"probe","op":"welcome"})", "duplicate field `op` at line 1 column 36", 4},
        FailureCase{R"({"id":4,"op":"probe","server":"a","server":"b"})",
                    "duplicate field `server` at line 1 column 47", 4},
        FailureCase{R"({"id":4,"id":5,"op":"welcome"})", "duplicate field `id` at line 1 column 12", 5},
        FailureCase{R"({"id":4})", "missing field `op` at line 1 column 8", 4},
        FailureCase{R"({"id":1,"op":"command","argv":[1],"cwd":"/"})",
                    "invalid type: integer `1`, expected a string at line 1 column 44", 1},
        FailureCase{R"({"id":1,"op":"command","argv":"a","cwd":"/"})",
                    "invalid type: string \"a\", expected a sequence at line 1 column 44", 1},
        FailureCase{R"({"id":1,"op":"command","argv":[],"cwd":"/","env":{"A":1}})",
                    "invalid type: integer `1`, expected a string at line 1 column 57", 1},
        FailureCase{R"({"id":1,"op":"command","argv":[],"cwd":"/","env":[]})",
                    "invalid type: sequence, expected a map at line 1 column 52", 1},
        FailureCase{R"({"id":1,"op":"command","argv":[],"cwd":"/","text":null})",
                    "invalid type: null, expected a boolean at line 1 column 55", 1},
        FailureCase{R"({"id":1,"op":"command","argv":[]})", "missing field `cwd` at line 1 column 33", 1},
        FailureCase{R"({"id":1,"op":"refresh","workspace":null})",
                    "invalid type: null, expected a string at line 1 column 40", 1},
        FailureCase{R"({"id":1,"op":"subscribe"})", "missing field `workspaces` at line 1 column 25", 1},
        FailureCase{R"({"id":1,"op":"api","method":"GET","path":"/","binary":1.5e0})",
                    "invalid type: floating point `1.5`, expected a boolean at line 1 column 60", 1},
        FailureCase{R"({"id":1,"op":"import","workspace":"w"})", "missing field `sources` at line 1 column 38", 1},
        FailureCase{"[1]", "invalid type: sequence, expected struct Request at line 1 column 0", 0},
        FailureCase{"5", "invalid type: integer `5`, expected struct Request at line 1 column 1", 0},
        FailureCase{"", "EOF while parsing a value at line 1 column 0", 0},
        FailureCase{R"({"id":3,"op":"welcome"}x)", "trailing characters at line 1 column 24", 0},
        FailureCase{R"({"id":3,"op":"welcome")", "EOF while parsing an object at line 1 column 22", 0},
        FailureCase{R"({"id":3 "op":"welcome"})", "expected `,` or `}` at line 1 column 9", 0},
        FailureCase{R"({"id":-3,"op":"refresh","workspace":"\q"})", "invalid escape at line 1 column 39", 0}));

// Putting `op` before `id` works because keys are collected first and the op is read once the
// object has ended.
TEST(Request, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  auto r = Request::from_line(R"({"op":"transfers","id":5})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 5);
  EXPECT_TRUE(std::holds_alternative<op::Transfers>(r->op));

  // The ignored value still has to be valid JSON, since it is read whole before the op is known.
  EXPECT_TRUE(std::holds_alternative<op::Welcome>(read_op(R"({"id":1,"op":"welcome","extra":[1,{"a":null}]})")));
  // Ops without keys ignore whatever comes with them, even keys another op would check.
  EXPECT_TRUE(std::holds_alternative<op::Restart>(read_op(R"({"id":1,"op":"restart","workspace":5})")));
  // The id is signed, and blanks after the object do not count as trailing characters.
  auto negative = Request::from_line(R"({"id":-3,"op":"welcome"}  )");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->id, -3);
  // JSON whitespace is accepted on both sides of the object, line ends included.
  EXPECT_EQ(Request::from_line("\r\n {\"id\":1,\"op\":\"welcome\"}\t\r\n")->id, 1);
}

TEST(Request, ReadsAnOpByItsIndex) {
  // The number on the wire must select the alternative with the same index(), from 0 for Command
  // to 25 for Restart.
  for (std::size_t i = 0; i < kOpCount; ++i) EXPECT_EQ(op_variant_from_index(i)->index(), i);
  // An op given by number takes its keys in the same way as a named one; 3 is Refresh.
  auto refresh = std::get<op::Refresh>(read_op(R"({"id":1,"op":3,"workspace":"/w"})"));
  EXPECT_EQ(refresh.workspace, "/w");
}

TEST(Request, EveryOpByNameWithItsKeys) {
  using namespace op;
  struct Case {
    std::string_view line;
    Op expected;
  };
  // In the first case `env` holds "X" twice and the later "2" wins, whereas a repeated key of the
  // op itself is an error. A null for an optional key such as `stdin`, `body` or `ca` reads as not
  // given, while `workspaces` keeps null as its value. Keys left out with a default give false, or
  // empty text for `into`. `op::Setup` is qualified because plain `Setup` would find the member of
  // that name in GoogleTest's Test class.
  const Case cases[] = {
      {R"({"id":1,"op":"command","argv":["a","b"],"cwd":"/c","env":{"X":"1","X":"2","A":"0"},"stdin":"in",)"
       R"("text":true})",
       Command{{"a", "b"}, "/c", {{"A", "0"}, {"X", "2"}}, "in", true}},
      {R"({"id":1,"op":"command","argv":[],"cwd":"/c","stdin":null})", Command{{}, "/c", {}, std::nullopt, false}},
      {R"({"id":1,"op":"subscribe","workspaces":null})", Subscribe{json::Value()}},
      {R"({"id":1,"op":"subscribe","workspaces":["/a",3]})", Subscribe{json::Value::Array{"/a", 3}}},
      {R"({"id":1,"op":"tree","workspace":"/w"})", Tree{"/w", std::nullopt}},
      {R"({"id":1,"op":"tree","workspace":"/w","paths":["a"]})", Tree{"/w", std::vector<std::string>{"a"}}},
      {R"({"id":1,"op":"refresh","workspace":"/w"})", Refresh{"/w"}},
      {R"({"id":1,"op":"api","method":"GET","path":"/x","body":null})",
       Api{std::nullopt, "GET", "/x", std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"id":1,"op":"api","server":"s","method":"POST","path":"/x","body":{"k":[1]},"bodyBase64":"AA==",)"
       R"("contentType":"t","binary":true})",
       Api{"s", "POST", "/x", json::Value(json::Value::Object{{"k", json::Value::Array{1}}}), "AA==", "t", true}},
      {R"({"id":1,"op":"welcome"})", op::Welcome{}},
      {R"({"id":1,"op":"probe","server":"s"})", Probe{"s"}},
      {R"({"id":1,"op":"login","server":"s","handle":"h","password":""})", Login{"s", "h", "", false, std::nullopt}},
      {R"({"id":1,"op":"login","server":"s","handle":"h","password":"p","remember":true,"replaceDevice":"d"})",
       Login{"s", "h", "p", true, "d"}},
      {R"({"id":1,"op":"setup","server":"s","code":"c","handle":"h","password":"p"})",
       op::Setup{"s", "c", "h", "p", false}},
      {R"({"id":1,"op":"trust","server":"s","ca":null})", Trust{"s", std::nullopt, std::nullopt}},
      {R"({"id":1,"op":"trust","server":"s","fingerprint":"f","ca":false})", Trust{"s", "f", false}},
      {R"({"id":1,"op":"logout","server":"s","forgetDevice":true})", Logout{"s", true}},
      {R"({"id":1,"op":"submitPreview","workspace":"/w","paths":[]})", SubmitPreview{"/w", {}}},
      {R"({"id":1,"op":"transfers"})", Transfers{}},
      {R"({"id":1,"op":"cancel","transfer":"18446744073709551615"})", Cancel{"18446744073709551615"}},
      {R"({"id":1,"op":"moveWorkspace","workspace":"/w","to":"/v"})", MoveWorkspace{"/w", "/v"}},
      {R"({"id":1,"op":"backupDownload","name":"n","to":"/t"})", BackupDownload{std::nullopt, "n", "/t"}},
      {R"({"id":1,"op":"backupUpload","server":"s","from":"/f"})", BackupUpload{"s", "/f"}},
      {R"({"id":1,"op":"buildUpload","from":"/f","name":"n","platform":"Linux"})",
       BuildUpload{std::nullopt, "/f", "n", "Linux"}},
      {R"({"id":1,"op":"buildDownload","build":"7","sha256":"h","to":"/t"})",
       BuildDownload{std::nullopt, "7", "h", std::nullopt, "/t"}},
      {R"({"id":1,"op":"buildDiscard","upload":"u"})", BuildDiscard{std::nullopt, "u"}},
      {R"({"id":1,"op":"mkdir","workspace":"/w","path":"a/b"})", Mkdir{"/w", "a/b"}},
      {R"({"id":1,"op":"list","workspace":"/w","path":""})", List{"/w", ""}},
      {R"({"id":1,"op":"health","workspace":"/w"})", Health{"/w"}},
      {R"({"id":1,"op":"import","workspace":"/w","sources":[]})", Import{"/w", "", {}, false, false}},
      {R"({"id":1,"op":"import","workspace":"/w","into":"d","sources":["/s"],"probe":true,"replace":true})",
       Import{"/w", "d", {"/s"}, true, true}},
      {R"({"id":1,"op":"job","job":"j"})", Job{std::nullopt, "j"}},
      {R"({"id":1,"op":"restart"})", Restart{}},
  };
  // A set, so that an op with several lines counts once.
  std::set<std::size_t> covered;
  for (const Case& c : cases) {
    // Compares the alternative first and then its fields, so the right values in the wrong op do
    // not pass.
    EXPECT_EQ(read_op(c.line), c.expected) << c.line;
    covered.insert(c.expected.index());
  }
  // Fails when an op in Op has no line above.
  EXPECT_EQ(covered.size(), kOpCount);
}

// Every required key of every op, left out: the first one missing in declaration order is named.
TEST(Request, EachRequiredKeyIsChecked) {
  struct Case {
    std::string_view line;
    std::string_view missing;
  };
  // Each line lacks one required key. Optional keys may be absent too without being named: the
  // `buildDownload` line also has no `server` and no `name`, yet the error is about `sha256`.
  const Case cases[] = {
      {R"({"id":1,"op":"command","cwd":"/"})", "argv"},
      {R"({"id":1,"op":"tree"})", "workspace"},
      {R"({"id":1,"op":"api","path":"/"})", "method"},
      {R"({"id":1,"op":"api","method":"GET"})", "path"},
      {R"({"id":1,"op":"probe"})", "server"},
      {R"({"id":1,"op":"login","server":"s","password":"p"})", "handle"},
      {R"({"id":1,"op":"login","server":"s","handle":"h"})", "password"},
      {R"({"id":1,"op":"setup","server":"s","handle":"h","password":"p"})", "code"},
      {R"({"id":1,"op":"trust"})", "server"},
      {R"({"id":1,"op":"logout"})", "server"},
      {R"({"id":1,"op":"submitPreview","workspace":"w"})", "paths"},
      {R"({"id":1,"op":"cancel"})", "transfer"},
      {R"({"id":1,"op":"moveWorkspace","workspace":"w"})", "to"},
      {R"({"id":1,"op":"backupDownload","to":"t"})", "name"},
      {R"({"id":1,"op":"backupUpload"})", "from"},
      {R"({"id":1,"op":"buildUpload","from":"f","name":"n"})", "platform"},
      {R"({"id":1,"op":"buildDownload","build":"b","to":"t"})", "sha256"},
      {R"({"id":1,"op":"buildDiscard"})", "upload"},
      {R"({"id":1,"op":"mkdir","workspace":"w"})", "path"},
      {R"({"id":1,"op":"list","path":"p"})", "workspace"},
      {R"({"id":1,"op":"health"})", "workspace"},
      {R"({"id":1,"op":"import","sources":[]})", "workspace"},
      {R"({"id":1,"op":"job"})", "job"},
  };
  // The object fills the line, so its end is the line's length: `{"id":1,"op":"tree"}` has 20
  // characters and reports column 20.
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.line),
              "missing field `" + std::string(c.missing) + "` at line 1 column " + std::to_string(c.line.size()));
}

// The request object is itself one level, so 126 arrays inside it make the allowed 127 and one
// more array is too many.
TEST(Request, NestingIsLimitedTo127Levels) {
  auto nested = [](int depth) {
    return R"({"id":8,"op":"welcome","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(Request::from_line(nested(126)));
  const std::string too_deep = nested(127);
  // The text before the first bracket has 27 characters, so the 127th bracket, where reading
  // stops, is at column 154.
  EXPECT_EQ(failure(too_deep), "recursion limit exceeded at line 1 column 154");
  // The `id` of 8 stands before the deep value, but lenient_id parses the whole line first and
  // gives 0 when that fails.
  EXPECT_EQ(lenient_id(too_deep), 0);
}

TEST(Request, LenientIdOfLinesThatAreNotRequests) {
  EXPECT_EQ(lenient_id("not json"), 0);
  // The unknown op does not matter here, because lenient_id looks at `id` alone.
  EXPECT_EQ(lenient_id(R"({"id":-2,"op":"x"})"), -2);
  EXPECT_EQ(lenient_id(R"({"id":1.0})"), 0);
  EXPECT_EQ(lenient_id(R"({"id":"1"})"), 0);
  // Only an `id` of the outermost object counts; the array is not searched for one.
  EXPECT_EQ(lenient_id(R"([{"id":1}])"), 0);
  // This is the largest unsigned 64-bit value. It does not fit the signed range, so the fallback
  // of 0 applies.
  EXPECT_EQ(lenient_id(R"({"id":18446744073709551615})"), 0);
}

}  // namespace
}  // namespace norvane::daemon::messages
