// Options that name files, read into the parsed command.

#include "cli/file_arguments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace norvane::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, which also serves as the caller's folder when names are
// resolved. GoogleTest builds a new fixture object per test, so files written by one test aren't
// seen by another.
class FileArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time from sharing a folder, and
    // so from deleting each other's files in TearDown.
    dir_ = fs::temp_directory_path() / ("norvane-cli-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, std::string_view content) {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the test reads it. Binary mode keeps "\r\n" exactly as given.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(FileArguments, ListFileKeepsTrimmedEntriesInOrder) {
  // Mixes both line endings with tabs, an ideographic space and a no-break space around entries.
  // The line holding just an em space must count as blank, the inner space of "a b.png" must
  // survive, and the last entry has no line feed after it.
  write("list.txt",
        "\r\n# a comment\r\n  Content/a b.png  \r\n\t\u3000//Top/x.uasset\u00A0\n   # indented comment\n"
        "not#comment\n\u2003\nlast-without-newline");
  auto entries = read_list_file("list.txt", dir_);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries,
            (std::vector<std::string>{"Content/a b.png", "//Top/x.uasset", "not#comment", "last-without-newline"}));
}

TEST(ListedLines, BlanksCommentsAndLastLineWithoutEnd) {
  EXPECT_EQ(listed_lines("a\r\n\n  #word\r\n b \nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(listed_lines(""), std::vector<std::string>{});
  EXPECT_EQ(listed_lines("\n\r\n"), std::vector<std::string>{});
  // One carriage return goes with the line ending and the other is trimmed as white space.
  EXPECT_EQ(listed_lines("x\r\r\n"), std::vector<std::string>{"x"});
  // A byte-order mark before the first line is dropped.
  EXPECT_EQ(listed_lines("\xEF\xBB\xBF//Content/a.png\r\nb"), (std::vector<std::string>{"//Content/a.png", "b"}));
  // The mark has to go before the "#" test, or this comment line would be taken for a path.
  EXPECT_EQ(listed_lines("\xEF\xBB\xBF# note\nc"), std::vector<std::string>{"c"});
}

TEST_F(FileArguments, ListFileEdgeCases) {
  write("empty.txt", "");
  write("-", "dash\n");
  write("bad.txt", "ok\n\xFF\xFE\n");
  EXPECT_EQ(read_list_file("empty.txt", dir_).value(), std::vector<std::string>{});
  // "-" is an ordinary file name here, not a way to ask for standard input.
  EXPECT_EQ(read_list_file("-", dir_).value(), std::vector<std::string>{"dash"});
  // An absolute name must be read even though the caller's folder doesn't exist.
  EXPECT_EQ(read_list_file((dir_ / "-").string(), "/nonexistent-folder").value(), std::vector<std::string>{"dash"});
  EXPECT_EQ(read_list_file("missing.txt", dir_).error(), "No such file or directory");
  // One bad line fails the whole list; the good "ok" line before it isn't returned.
  EXPECT_EQ(read_list_file("bad.txt", dir_).error(), "the file isn't valid UTF-8 text");
  // The name resolves to the folder itself, which opens but isn't a regular file.
  EXPECT_FALSE(read_list_file(".", dir_));
}

// The service reads the list for the caller: its own standard input or a device read as an empty list
// would make a command work on the whole workspace.
TEST_F(FileArguments, ListFileThatIsNotAFileIsRefused) {
  // The two devices fail in different ways if read: /dev/null ends at once and looks like an empty
  // list, while /dev/zero never ends.
  for (const char* name : {"/dev/null", "/dev/zero"}) {
    auto read = read_list_file(name, dir_);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), "it isn't a file") << name;
  }
  EXPECT_EQ(read_text_file("/dev/null", dir_).error(), "it isn't a file");
}

// One command line and its outcome, either the exact refusal or the whole command after loading.
// `expected` is left default where a refusal is given, since it isn't compared then.
struct LoadCase {
  std::vector<std::string> args;
  std::string_view refusal;  // empty: accepted with `expected`
  Command expected;
};

TEST_F(FileArguments, LoadFileArgumentsByCommand) {
  write("one.txt", "Content/one.png\n");
  write("two.txt", "a.png\r\nb.png\r\n");
  write("none.txt", "# nothing here\n\n");
  write("notes.txt", "  Fix the lights\n\nSecond paragraph\n");
  const std::string missing = "No such file or directory";
  // Rows naming absent.txt also pin the order of checks: "checkout --message-from absent.txt" must
  // complain about the option, which shows it is refused before the file is opened, while "whoami
  // --paths-from absent.txt" must report the failed read first.
  const LoadCase cases[] = {
      {{"status", "x", "--paths-from", "two.txt"}, "", {Status{{"x", "a.png", "b.png"}}}},
      {{"log", "x", "--paths-from", "none.txt"}, "", {Log{{"x"}}}},
      {{"unlock", "-f", "--paths-from", "one.txt"}, "", {Unlock{{"Content/one.png"}, true}}},
      {{"submit", "--message-from", "notes.txt"}, "", {Submit{{}, "  Fix the lights\n\nSecond paragraph\n", {}, {}}}},
      {{"submit", "-m", "x", "--release", "r", "--release-from", "two.txt"},
       "",
       {Submit{{}, "x", {"r", "a.png", "b.png"}, "two.txt"}}},
      {{"submit", "-m", "x", "a", "--release-from", "none.txt"}, "", {Submit{{"a"}, "x", {}, "none.txt"}}},
      {{"checkout", "--message-from", "absent.txt"}, "Only submit takes --message-from.", {}},
      {{"submit", "-m", "x", "--message-from", "absent.txt"},
       "Give the description with -m or --message-from, not both.",
       {}},
      {{"submit", "--message-from", "absent.txt"},
       "Couldn't read the description from absent.txt: No such file or directory.",
       {}},
      {{"submit", "-m", "x", "--release-from", "absent.txt"},
       "Couldn't read the paths to release from absent.txt: No such file or directory.",
       {}},
      {{"add", "--paths-from", "absent.txt"},
       "Couldn't read the paths from absent.txt: No such file or directory.",
       {}},
      {{"print", "--paths-from", "one.txt"}, "", {Print{"Content/one.png", {}, {}, {}}}},
      {{"print", "--paths-from", "two.txt"}, "print shows one file, but two.txt names 2.", {}},
      {{"print", "x", "--paths-from", "one.txt"}, "Name the file to print or pass --paths-from, not both.", {}},
      {{"print", "x", "--paths-from", "none.txt"}, "", {Print{"x", {}, {}, {}}}},
      {{"move", "--recorded", "--paths-from", "two.txt", "Textures/"},
       "",
       {Move{{"a.png", "b.png", "Textures/"}, false, true}}},
      {{"move", "--split", "--paths-from", "one.txt"},
       "move --split takes its path on the command line, not from --paths-from.",
       {}},
      {{"move", "--split", "a", "b"}, "move --split takes one path: where a recorded move put the file.", {}},
      {{"move", "--split", "a"}, "", {Move{{"a"}, true, false}}},
      {{"move", "a.png"},
       "Say what to move and where: 'norvane move FROM TO', or 'norvane move FILE... FOLDER' to move several files "
       "into a folder.",
       {}},
      {{"move", "--paths-from", "none.txt", "x"},
       "Say what to move and where: 'norvane move FROM TO', or 'norvane move FILE... FOLDER' to move several files "
       "into a folder.",
       {}},
      {{"rollback", "a", "1", "--paths-from", "one.txt"},
       "This command doesn't take paths, so it can't take --paths-from.",
       {}},
      {{"whoami", "--paths-from", "none.txt"}, "This command doesn't take paths, so it can't take --paths-from.", {}},
      {{"move", "--split", "--paths-from", "none.txt"},
       "move --split takes its path on the command line, not from --paths-from.",
       {}},
      {{"whoami", "--paths-from", "one.txt"}, "This command doesn't take paths, so it can't take --paths-from.", {}},
      {{"whoami", "--paths-from", "absent.txt"},
       "Couldn't read the paths from absent.txt: No such file or directory.",
       {}},
  };
  // A list with no path in it, and no path typed: the command would act on the whole workspace.
  write("empty.txt", "");
  // Twelve commands with two lists each, one of zero bytes and one holding a comment and a blank
  // line; both must end in the same refusal. For move it has to come before the complaint about
  // too few paths.
  for (const char* command :
       {"status", "log", "locks", "checkout", "add", "delete", "move", "revert", "submit", "pull", "unlock", "print"})
    for (const char* list : {"empty.txt", "none.txt"}) {
      SCOPED_TRACE(std::string(command) + " " + list);
      auto cli = parse_argv({command, "--paths-from", list});
      // Parsing has to succeed even for unlock without -f and submit without -m, so the refusal
      // checked next comes from loading the list.
      ASSERT_TRUE(cli) << cli.error().rendering;
      EXPECT_EQ(load_file_arguments(*cli, dir_), std::string(list) + " lists no paths, so there is nothing to do.");
    }
  // Neither -f, a description nor an empty release list may get a command past the empty path
  // list. The list name must stay the last argument, because the expected message is built from
  // args.back(); the absolute name shows that the message repeats it as typed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"revert", "-f", "--paths-from", "none.txt"},
        {"submit", "-m", "x", "--release-from", "none.txt", "--paths-from", "empty.txt"},
        {"pull", "-f", "--paths-from", (dir_ / "empty.txt").string()}}) {
    auto cli = parse_argv(args);
    ASSERT_TRUE(cli) << cli.error().rendering;
    EXPECT_EQ(load_file_arguments(*cli, dir_), args.back() + " lists no paths, so there is nothing to do.");
  }
  for (const LoadCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto cli = parse_argv(c.args);
    ASSERT_TRUE(cli) << cli.error().rendering;
    auto refusal = load_file_arguments(*cli, dir_);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
      // Compares the whole command, so a field the loading should have left alone is checked as
      // well.
      EXPECT_EQ(cli->command, c.expected);
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    }
  }
}

}  // namespace
}  // namespace norvane::cli
