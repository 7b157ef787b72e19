/*
 * Pins the exact wording of the answers to file commands. Each case hands expect_goldens a name, a
 * command, the JSON answer and the full expected text, so a changed space or line break counts as
 * a difference. The first test covers answers with the usual object shape, in their one, many and
 * none forms; the second covers a bare list in place of that object, and takes in commands from
 * outside the file group too.
 */
#include <gtest/gtest.h>

#include "render/testutil.h"

namespace norvane::render {
namespace {

using cli::Command;

// The split wording is chosen by this flag on the command, not by the JSON. Without it, an answer
// whose "moves" list is empty would read "Nothing to move: it's back where it started."
Command split_move() {
  cli::Move move;
  move.split = true;
  return Command{move};
}

TEST(FileAnswers, Goldens) {
  const Command checkout{cli::Checkout{}};
  // Lists that are left out count as empty, which is why "{}" gives an empty text for checkout. In
  // the first case two paths make a counted list, while the single conflict and the single
  // outdated file each make a sentence, joined by one line break. The hostile name shows two rules
  // at once: the carriage return and the escape character each become one replacement mark, and
  // the number 5 is dropped from the list, so one path is left and the singular sentence is used.
  testing::expect_goldens({
      {"checkout all three blocks", checkout,
       R"({"paths":["a.txt","b.txt"],"conflicts":[{"path":"c.txt","username":"@lumo","deviceName":"STUDIO"}],"missing":[],"outdated":["d.txt"]})",
       "Checked out 2 files:\n  a.txt\n  b.txt\n"
       "Couldn't check out c.txt, as it's checked out by @lumo on STUDIO.\n"
       "Someone submitted a newer version of d.txt, so your changes can't be submitted; run 'norvane revert -f "
       "//d.txt' to get the newer version, after saving a copy of your work."},
      {"checkout one", checkout, R"({"paths":["a.txt"]})", "Checked out a.txt."},
      {"checkout only missing", checkout, R"({"paths":[],"conflicts":[],"missing":["x.txt"],"outdated":[]})",
       "Couldn't check out x.txt, as it's not on the server."},
      {"checkout conflict and missing", checkout,
       R"({"conflicts":[{"path":"c.txt","username":"@lumo","deviceName":"STUDIO"}],"missing":["x.txt"]})",
       "Couldn't check out 2 files:\n  c.txt: checked out by @lumo on STUDIO\n  x.txt: not on the server"},
      {"checkout nothing in object", checkout, R"({})", ""},
      {"add one", Command{cli::Add{}}, R"({"paths":["a.txt"]})", "Marked a.txt to add on your next submit."},
      {"add two", Command{cli::Add{}}, R"({"paths":["a.txt","b.txt"]})",
       "Marked 2 files to add on your next submit:\n  a.txt\n  b.txt"},
      {"add none", Command{cli::Add{}}, R"({"paths":[]})", ""},
      {"delete folder", Command{cli::Delete{}}, R"({"files":[],"folders":["Art"]})",
       "Deleted Art/; it's deleted on the server when you submit."},
      {"delete file and folder", Command{cli::Delete{}}, R"({"files":["a.txt"],"folders":["Art"]})",
       "Deleted 2 items; they're deleted on the server when you submit:\n  a.txt\n  Art/"},
      {"delete none", Command{cli::Delete{}}, R"({"files":[]})", ""},
      {"move split", split_move(), R"({"from":"a.txt","to":"b.txt","moves":[]})",
       "b.txt is no longer a move: a.txt is marked to delete, and b.txt to add."},
      {"move recorded one", Command{cli::Move{}}, R"({"mode":"recorded","moves":[{"from":"a","to":"b"}]})",
       "Recorded the move a -> b."},
      {"move moved one", Command{cli::Move{}}, R"({"mode":"moved","moves":[{"from":"a","to":"b -> c"}]})",
       "Moved a to b -> c."},
      {"move no mode one", Command{cli::Move{}}, R"({"moves":[{"from":"a","to":"b"}]})", "Moved a to b."},
      {"move recorded many", Command{cli::Move{}},
       R"({"mode":"recorded","moves":[{"from":"a","to":"b"},{"from":"c","to":"d"}]})",
       "Recorded 2 moves:\n  a -> b\n  c -> d"},
      {"move mixed many", Command{cli::Move{}},
       R"({"mode":"mixed","moves":[{"from":"a","to":"b"},{"from":"c","to":"d"}]})",
       "Moved 2 files:\n  a -> b\n  c -> d"},
      {"move none", Command{cli::Move{}}, R"({"mode":"moved","moves":[]})",
       "Nothing to move: it's back where it started."},
      {"unlock one", Command{cli::Unlock{}}, R"({"released":["a.txt"]})", "Unlocked a.txt."},
      {"unlock two", Command{cli::Unlock{}}, R"({"released":["a.txt","b.txt"]})",
       "Unlocked 2 files:\n  a.txt\n  b.txt"},
      {"unlock none", Command{cli::Unlock{}}, R"({"released":[]})",
       "Nothing to unlock: nobody has those files checked out."},
      {"hostile file name", Command{cli::Add{}}, R"({"paths":["a\r\u001b[2Kb.txt", 5]})",
       "Marked a\xEF\xBF\xBD\xEF\xBF\xBD[2Kb.txt to add on your next submit."},
  });
}

// An empty list as the whole answer has one fixed sentence per command.
TEST(FileAnswers, EmptyAnswers) {
  // The name itself doesn't show up in the expected texts; what counts is that the list isn't
  // empty. For checkout, add, revert and submit, a command with paths speaks of "those files", and
  // one without speaks of the whole changelist or project.
  const cli::Texts paths = {"a.txt"};
  // Commands without a sentence of their own answer "Nothing to do.", with or without paths. Locks
  // differs because a list is its normal answer, so an empty one means that nobody holds a file.
  // The last case guards the limit of the rule: "[1]" has an item, so it isn't an empty answer,
  // and as add finds no "paths" in it the text is empty.
  testing::expect_goldens({
      {"checkout paths", testing::with_paths<cli::Checkout>(paths), "[]",
       "Nothing to check out: those files are new; run 'norvane add' to add them."},
      {"checkout", Command{cli::Checkout{}}, "[]",
       "Nothing to check out: you haven't edited any files without checking them out."},
      {"add paths", testing::with_paths<cli::Add>(paths), "[]",
       "Nothing to add: those files are already added or on the server."},
      {"add", Command{cli::Add{}}, "[]", "Nothing to add: there are no new files."},
      {"revert paths", testing::with_paths<cli::Revert>(paths), "[]",
       "Nothing to revert: those files have no changes."},
      {"revert", Command{cli::Revert{}}, "[]", "Nothing to revert: your changelist is empty."},
      {"submit paths", testing::with_paths<cli::Submit>(paths), "[]",
       "Nothing to submit: those files have no changes."},
      {"submit", Command{cli::Submit{}}, "[]", "Nothing to submit: your changelist is empty."},
      {"delete", testing::with_paths<cli::Delete>(paths), "[]", "Nothing to do."},
      {"pull", Command{cli::Pull{}}, "[]", "Nothing to do."},
      {"login", Command{cli::Login{}}, "[]", "Nothing to do."},
      {"locks keeps its own", Command{cli::Locks{}}, "[]", "Nobody has any files checked out."},
      {"a list with items is no empty answer", Command{cli::Add{}}, "[1]", ""},
  });
}

}  // namespace
}  // namespace norvane::render
