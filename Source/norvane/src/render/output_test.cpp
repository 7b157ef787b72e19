/*
 * Checks what is printed for an answer, on which stream and with which exit code, and how the file
 * paths of a status list are rewritten. Two tests run tables of cases through the same checks, and
 * each case's name is added to a failed expectation to tell which row broke. Answers are built in
 * memory from JSON text, so no server or terminal takes part.
 */
#include "render/output.h"

#include <gtest/gtest.h>

#include "render/testutil.h"

namespace norvane::render {
namespace {

using testing::parse;

// Covers the choices in print_answer_texts: JSON or text, success or failure, with or without a
// command, and the special handling of print and status.
TEST(AnswerOutput, JsonAndText) {
  // Default-built commands are enough here, because the choice depends on which command it is.
  // Their fields are empty, which is why the delproject case expects no name before the full stop.
  // The cases point to these objects, so they must outlive the table.
  const cli::Command status{cli::Status{}};
  const cli::Command print{cli::Print{}};
  const cli::Command login{cli::Login{}};
  const cli::Command delproject{cli::Delproject{}};
  const cli::Command checkout{cli::Checkout{}};
  // One file entry, shared by the failure cases to show when a file list is still printed.
  const std::string files = R"({"files":[{"path":"a.txt","status":"markedForAdd"}]})";
  struct Case {
    std::string_view name;
    Answer answer;
    bool json;
    const cli::Command* command;
    std::string_view out, err;
  };
  // The first case gives z before a and expects a before z, as object members are written in key
  // order. The raw print case keeps its escape byte and gets no line break, because that text
  // bypasses the layouts, while the same byte in an error becomes U+FFFD. Of the failures with
  // files, the one with neither error text nor output shows that a missing error ends the printing
  // before status is considered, and the login one shows that the list belongs to status alone.
  const Case cases[] = {
      {"json line, error null",
       {0, true, parse(R"({"z":1,"a":[true]})"), std::nullopt},
       true,
       &login,
       "{\"code\":0,\"ok\":true,\"data\":{\"a\":[true],\"z\":1},\"error\":null}\n",
       ""},
      {"json line of a failure",
       {4, false, nullptr, "can't reach \"h\""},
       true,
       nullptr,
       "{\"code\":4,\"ok\":false,\"data\":null,\"error\":\"can't reach \\\"h\\\"\"}\n",
       ""},
      {"json print keeps the text inside",
       {0, true, parse(R"({"text":"a\nb"})"), std::nullopt},
       true,
       &print,
       "{\"code\":0,\"ok\":true,\"data\":{\"text\":\"a\\nb\"},\"error\":null}\n",
       ""},
      {"text",
       {0, true, parse(R"({"server":"s","user":"u"})"), std::nullopt},
       false,
       &login,
       "Signed in to s as u.\n",
       ""},
      {"confirmation from the command line",
       {0, true, nullptr, std::nullopt},
       false,
       &delproject,
       "Deleted the project .\n",
       ""},
      {"no command prints nothing", {0, true, nullptr, std::nullopt}, false, nullptr, "", ""},
      {"print raw, no line break",
       {0, true, parse(R"({"text":"x\u001b[0m"})"), std::nullopt},
       false,
       &print,
       "x\x1B[0m",
       ""},
      {"failure without error is silent", {2, false, parse(files), std::nullopt}, false, &status, "", ""},
      {"failure with error",
       {1, false, nullptr, "went \x1B[31mwrong"},
       false,
       &login,
       "",
       "went \xEF\xBF\xBD[31mwrong\n"},
      {"failure of several lines keeps its line breaks",
       {1, false, nullptr,
        "Couldn't check out any of these:\n  a.txt: checked out by @lumo on \x1B]0;x\a\n  b.txt: not on the server"},
       false,
       &checkout,
       "",
       "Couldn't check out any of these:\n  a.txt: checked out by @lumo on \xEF\xBF\xBD]0;x\xEF\xBF\xBD\n"
       "  b.txt: not on the server\n"},
      {"failed status still lists files",
       {4, false, parse(files), "unreachable"},
       false,
       &status,
       "a.txt  to add\n",
       "unreachable\n"},
      {"failed status without files",
       {4, false, parse(R"({"files":[]})"), "unreachable"},
       false,
       &status,
       "",
       "unreachable\n"},
      {"failed other command with files", {4, false, parse(files), "unreachable"}, false, &login, "", "unreachable\n"},
  };
  for (const Case& c : cases) {
    const Printed printed = print_answer_texts(c.answer, c.json, c.command);
    EXPECT_EQ(printed.out, c.out) << c.name;
    EXPECT_EQ(printed.err, c.err) << c.name;
    // The exit code passes through unchanged in both JSON and text mode.
    EXPECT_EQ(printed.code, c.answer.code) << c.name;
  }
}

// The data is an object holding an empty list, not an empty array, so the fixed "Nothing to add"
// answer doesn't apply. The add layout returns an empty text, and no lone line break may be
// printed for it.
TEST(AnswerOutput, EmptyRenderingPrintsNothing) {
  const cli::Command add{cli::Add{}};
  const Printed printed = print_answer_texts({0, true, parse(R"({"paths":[]})"), std::nullopt}, false, &add);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.code, 0);
}

// A command run in this process answers with texts of this system, such as the current folder's name,
// which need not be UTF-8: the JSON line is still one a script can read, each ill-formed byte U+FFFD.
TEST(AnswerOutput, JsonLineOfTextsThatAreNotUtf8) {
  // Bad bytes sit in a member's text, in an array element and in a key, so the repair has to reach
  // every level. The first literal is split because the d of "dir" would otherwise be read as
  // another digit of the \xFF escape.
  json::Value::Object data{{"path",
                            "/tmp/bad\xFF"
                            "dir"},
                           {"list", json::Value::Array{"ok", "cut \xE2"}},
                           {"key\xC0", json::Value::Object{{"n", 7}}}};
  // Success together with an error text is unusual, but lets one line check the repair of both
  // data and error.
  const Answer answer{0, true, json::Value(std::move(data)), "in /tmp/bad\xFF"};
  const std::string line = print_answer_texts(answer, true, nullptr).out;
  ASSERT_TRUE(line.ends_with("\n"));
  // The closing line break is cut off, leaving just the JSON object to parse.
  auto read = json::parse_value(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(read.has_value()) << line;
  // Values are compared, not texts, so it doesn't matter that error stands before data here. The
  // cut-off sequence \xE2 gives a single U+FFFD.
  EXPECT_EQ(*read, parse(R"({"code":0,"ok":true,"error":"in /tmp/bad\ufffd",
                             "data":{"path":"/tmp/bad\ufffddir","list":["ok","cut \ufffd"],
                                     "key\ufffd":{"n":7}}})"));
  // Valid text is written as it was.
  const Answer plain{1, false, parse(R"({"name":"Café"})"), "Café"};
  // answer_json itself adds no line break; print_answer_texts does.
  EXPECT_EQ(answer_json(plain), R"({"code":1,"ok":false,"data":{"name":"Café"},"error":"Café"})");
}

// Runs one file list through both rewriting functions. The last two entries, a numeric path and a
// missing one, must be left alone.
TEST(AnswerOutput, TypedPaths) {
  const std::string_view files =
      R"({"files":[{"path":"Art/Props/Barrel.png"},{"path":"Art/Sky.png"},{"path":"Maps/Level1.umap"},
                   {"path":"My Art/x"},{"path":"Art/Props"},
                   {"path":"Art/Props/"},{"path":7},{"status":"x"}]})";
  // Shows each entry as its path and typed members in JSON form with a space between, and a dash
  // for a member that is absent.
  const auto typed = [](const json::Value& data) {
    std::vector<std::string> out;
    for (const json::Value& entry : *data.find("files")->if_array()) {
      const json::Value* path = entry.find("path");
      const json::Value* t = entry.find("typed");
      out.push_back((path ? json::to_json(*path) : "-") + " " + (t ? json::to_json(*t) : "-"));
    }
    return out;
  };
  // Expected in all cases, since typed is built from the project path before it is rewritten and
  // doesn't depend on the current folder. The path with a space is the one that gets shell quotes.
  const std::vector<std::string> typed_forms = {
      "\"//Art/Props/Barrel.png\"", "\"//Art/Sky.png\"", "\"//Maps/Level1.umap\"",
      "\"'//My Art/x'\"",           "\"//Art/Props\"",   "\"//Art/Props/\""};
  struct Case {
    std::string_view name;
    // Not used when from_top is set.
    std::optional<std::string> here;
    bool from_top;
    std::vector<std::string> paths;
  };
  // From Art/Props, Maps/Level1.umap shares no leading folder, so two steps up give
  // ../../Maps/Level1.umap. Art/Pro is a text prefix of Art/Props but not a parent folder: the
  // paths share just Art, so one step up gives ../Props/Barrel.png.
  const Case cases[] = {
      {"outside every workspace",
       std::nullopt,
       true,
       {"\"//Art/Props/Barrel.png\"", "\"//Art/Sky.png\"", "\"//Maps/Level1.umap\"", "\"//My Art/x\"",
        "\"//Art/Props\"", "\"//Art/Props/\""}},
      {"workspace root",
       "",
       false,
       {"\"Art/Props/Barrel.png\"", "\"Art/Sky.png\"", "\"Maps/Level1.umap\"", "\"My Art/x\"", "\"Art/Props\"",
        "\"Art/Props/\""}},
      {"no project path",
       std::nullopt,
       false,
       {"\"Art/Props/Barrel.png\"", "\"Art/Sky.png\"", "\"Maps/Level1.umap\"", "\"My Art/x\"", "\"Art/Props\"",
        "\"Art/Props/\""}},
      {"inside Art/Props",
       "Art/Props",
       false,
       // The current folder's own path, a file once there or the folder that couldn't be read, reads as
       // "." or "./".
       {"\"Barrel.png\"", "\"../Sky.png\"", "\"../../Maps/Level1.umap\"", "\"../../My Art/x\"", "\".\"", "\"./\""}},
      {"a folder whose name starts the same",
       "Art/Pro",
       false,
       {"\"../Props/Barrel.png\"", "\"../Sky.png\"", "\"../../Maps/Level1.umap\"", "\"../../My Art/x\"", "\"../Props\"",
        "\"../Props/\""}},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, because the functions change the data in place.
    json::Value data = parse(files);
    if (c.from_top)
      files_typed_from_top(data);
    else
      files_typed_from_here(data, c.here);
    const std::vector<std::string> got = typed(data);
    for (std::size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(got[i], c.paths[i] + " " + typed_forms[i]) << c.name;
    EXPECT_EQ(got[6], "7 -") << c.name;
    EXPECT_EQ(got[7], "- -") << c.name;
  }
  // When files is an object instead of an array, nothing is changed, even though it has a path
  // member.
  json::Value not_a_list = parse(R"({"files":{"path":"a"}})");
  files_typed_from_top(not_a_list);
  EXPECT_EQ(not_a_list, parse(R"({"files":{"path":"a"}})"));
}

}  // namespace
}  // namespace norvane::render
