// The words after the end of options ("--") reach the command as typed, through the background service:
// a file may be called like one of the front's own options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio_testutil.h"

namespace norvane::e2e {
namespace {

class CommandWords : public StudioTest {
 protected:
  // a.txt and b.txt submitted, checked out and edited: what a revert -f would throw away.
  void edit_two_checked_out_files() {
    write_file(ann_ws / "a.txt", "one\n");
    write_file(ann_ws / "b.txt", "two\n");
    ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);
    ASSERT_EQ(as_ann({"checkout", "a.txt", "b.txt"}, ann_ws).code, 0);
    write_file(ann_ws / "a.txt", "one\nmine\n");
    write_file(ann_ws / "b.txt", "two\nmine\n");
  }
};

// Reverting only the file called --no-daemon leaves every other change alone.
TEST_F(CommandWords, AFileNamedLikeTheNoDaemonOptionIsTheOnlyOneReverted) {
  write_file(ann_ws / "a.txt", "one\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  const Result submitted = as_ann({"submit", "-m", "first"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  const Result checked_out = as_ann({"checkout", "a.txt"}, ann_ws);
  ASSERT_EQ(checked_out.code, 0) << checked_out.err;
  write_file(ann_ws / "a.txt", "one\nmine\n");
  write_file(ann_ws / "--no-daemon", "new\n");

  const Result reverted = as_ann({"revert", "-f", "--", "--no-daemon"}, ann_ws);
  EXPECT_EQ(reverted.code, 0) << reverted.err;
  EXPECT_EQ(reverted.out, "Nothing to revert: those files have no changes.\n");
  EXPECT_EQ(contents(ann_ws / "a.txt"), "one\nmine\n");
  EXPECT_EQ(contents(ann_ws / "--no-daemon"), "new\n");
}

// A description that reads like the option is the description: only the file named is submitted.
TEST_F(CommandWords, ADescriptionLikeTheNoDaemonOptionSubmitsOnlyTheFilesNamed) {
  write_file(ann_ws / "a.txt", "one\n");
  write_file(ann_ws / "b.txt", "two\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);

  const Result submitted = as_ann({"submit", "-m", "--no-daemon", "a.txt"}, ann_ws);
  EXPECT_EQ(submitted.code, 0) << submitted.err;
  const Result log = as_ann({"log", "--json"}, ann_ws);
  EXPECT_NE(log.out.find("\"--no-daemon\""), std::string::npos) << log.out;
  const Result status = as_ann({"status", "--json", "b.txt"}, ann_ws);
  EXPECT_NE(status.out.find("\"markedForAdd\""), std::string::npos) << status.out;
}

// A list file names a file of the caller's: the service reads it for the command, so a name of the
// reader's own streams (its standard input, its descriptors) is not the list the user piped in. Read
// there, /dev/stdin was the service's empty input, and revert -f threw away the edits of every file.
TEST_F(CommandWords, AListFileThatIsNotAFileIsRefused) {
  ASSERT_NO_FATAL_FAILURE(edit_two_checked_out_files());

  for (const char* list : {"/dev/stdin", "/dev/null"}) {
    const Result reverted = as_ann({"revert", "-f", "--paths-from", list}, ann_ws);
    EXPECT_EQ(reverted.code, 2) << list << ": " << reverted.out;
    EXPECT_EQ(reverted.err, "Couldn't read the paths from " + std::string(list) + ": it isn't a file.\n");
  }
  EXPECT_EQ(contents(ann_ws / "a.txt"), "one\nmine\n");
  EXPECT_EQ(contents(ann_ws / "b.txt"), "two\nmine\n");
}

// A list a script left empty, or with only comments in it, names no file: with no path typed either,
// revert -f would otherwise throw away the edits of every file. Refused in the service and without it.
TEST_F(CommandWords, AListFileThatListsNoPathsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(edit_two_checked_out_files());
  write_file(ann_ws / "empty.txt", "");
  write_file(ann_ws / "comments.txt", "# nothing today\n\n");

  for (const bool no_daemon : {false, true}) {
    // Without the service the command runs in this process, which needs the service stopped.
    if (no_daemon) {
      const std::string running = ann->stop_service();
      ASSERT_TRUE(running.empty()) << running;
    }
    for (const char* list : {"empty.txt", "comments.txt"}) {
      std::vector<std::string> args{"revert", "-f", "--paths-from", list};
      if (no_daemon) args.push_back("--no-daemon");
      const Result reverted = as_ann(args, ann_ws);
      EXPECT_EQ(reverted.code, 2) << list << ": " << reverted.out;
      EXPECT_EQ(reverted.err, std::string(list) + " lists no paths, so there is nothing to do.\n");
    }
  }
  EXPECT_EQ(contents(ann_ws / "a.txt"), "one\nmine\n");
  EXPECT_EQ(contents(ann_ws / "b.txt"), "two\nmine\n");
  // A path typed beside the empty list is still the command's.
  const Result reverted = as_ann({"revert", "-f", "a.txt", "--paths-from", "empty.txt"}, ann_ws);
  EXPECT_EQ(reverted.code, 0) << reverted.err;
  EXPECT_EQ(contents(ann_ws / "a.txt"), "one\n");
  EXPECT_EQ(contents(ann_ws / "b.txt"), "two\nmine\n");
}

// An empty word, as a script's unset variable gives ('revert -f "$FILE"'), names no file: it isn't
// the folder it was typed in, whose every change would be thrown away.
TEST_F(CommandWords, AnEmptyPathIsRefused) {
  write_file(ann_ws / "Art" / "a.txt", "one\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"checkout", "Art/a.txt"}, ann_ws).code, 0);
  write_file(ann_ws / "Art" / "a.txt", "one\nmine\n");

  const Result reverted = as_ann({"revert", "-f", ""}, ann_ws / "Art");
  EXPECT_EQ(reverted.code, 2) << reverted.out;
  EXPECT_EQ(reverted.err, "An empty path names no file or folder; to mean the folder you're in, type '.'.\n");
  EXPECT_EQ(contents(ann_ws / "Art" / "a.txt"), "one\nmine\n");
}

// The service is told the caller's folder as text. A folder whose name isn't UTF-8 ("caf" and the byte
// FF) reached it as "caf\uFFFD", a folder beside it of that very name, and `revert -f .` typed in the
// empty one threw away the edits of the other. Such a folder is refused before anything is sent.
TEST_F(CommandWords, AFolderWhoseNameIsNotTextIsNotTakenForAnother) {
  const std::filesystem::path lookalike = ann_ws / "caf\xEF\xBF\xBD";
  const std::filesystem::path here = ann_ws / "caf\xFF";
  write_file(lookalike / "a.txt", "one\n");
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"submit", "-m", "first"}, ann_ws).code, 0);
  ASSERT_EQ(as_ann({"checkout", "//caf\xEF\xBF\xBD/a.txt"}, ann_ws).code, 0);
  write_file(lookalike / "a.txt", "one\nmine\n");
  std::filesystem::create_directories(here);

  const Result reverted = as_ann({"revert", "-f", "."}, here);
  EXPECT_EQ(reverted.code, 1) << reverted.out;
  EXPECT_EQ(reverted.err,
            "The folder you're in has a name that isn't valid text, so the background service can't be told where "
            "you are; run the command from a folder above it.\n");
  EXPECT_EQ(contents(lookalike / "a.txt"), "one\nmine\n");
}

}  // namespace
}  // namespace norvane::e2e
