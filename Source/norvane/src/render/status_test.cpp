/*
 * Pins the wording of the status answer at two levels. The first test checks the phrase of single
 * entries, the second the complete text of rendered answers, including column padding, the blank
 * line before the advice and the order of the advice. Both compare exact text, so a change of
 * wording in the status code or in the helpers it uses has to be made here as well.
 */
#include <gtest/gtest.h>

#include "render/render.h"
#include "render/testutil.h"

namespace norvane::render {
namespace {

using cli::Command;
using testing::parse;

// Besides the plain phrases, the cases hold the fallbacks: a missing headRevision reads as null, a
// holder that is missing reads as "someone", a device name that is a number as "another device",
// and a modified of "yes" doesn't count as edited. An unknown status comes back unchanged, and one
// that isn't text gives an empty phrase.
TEST(StatusAnswer, Phrases) {
  struct Case {
    std::string_view entry, phrase;
  };
  const Case cases[] = {
      {R"({"status":"modified","detail":{}})", "edited, not checked out"},
      {R"({"status":"outdated","detail":{"headRevision":12,"withChanges":true}})",
       "edited, but revision 12 is newer on the server"},
      {R"({"status":"outdated","detail":{"headRevision":12,"withChanges":false}})",
       "out of date: revision 12 is newer on the server"},
      {R"({"status":"outdated","detail":{}})", "out of date: revision null is newer on the server"},
      {R"({"status":"notAdded","detail":{}})", "new, not added"},
      {R"({"status":"movedHere","detail":{"from":"a.txt"}})", "moved from a.txt"},
      {R"({"status":"movedHere","detail":{"from":"a.txt","blockedBy":"@lumo"}})",
       "moved from a.txt, but @lumo has it checked out"},
      {R"({"status":"movedAway","detail":{"to":"b.txt"}})", "moved to b.txt"},
      {R"({"status":"namingIssue","detail":{"reason":"CON is reserved"}})", "can't be submitted: CON is reserved"},
      {R"({"status":"markedForAdd","detail":{}})", "to add"},
      {R"({"status":"lockedByOther","detail":{"holder":"@lumo"}})", "checked out by @lumo"},
      {R"({"status":"lockedByOther","detail":{}})", "checked out by someone"},
      {R"({"status":"checkedOutByMe","detail":{"modified":true,"headRevision":5}})",
       "checked out, edited, but revision 5 is newer on the server"},
      {R"({"status":"checkedOutByMe","detail":{"modified":true}})", "checked out, edited"},
      {R"({"status":"checkedOutByMe","detail":{"headRevision":null}})",
       "checked out, but revision null is newer on the server"},
      {R"({"status":"checkedOutByMe","detail":{"modified":"yes"}})", "checked out"},
      {R"({"status":"markedForDelete","detail":{}})", "to delete"},
      {R"({"status":"lockedByMeElsewhere","detail":{"deviceName":"LAPTOP"}})", "checked out by you on LAPTOP"},
      {R"({"status":"lockedByMeElsewhere","detail":{"deviceName":3}})", "checked out by you on another device"},
      {R"({"status":"upToDate","detail":{}})", "upToDate"},
      {R"({"status":"brandNew"})", "brandNew"},
      {R"({"status":7})", ""},
      {R"({"status":"lockedByOther","detail":{"holder":"@x\u001b[1A"}})", "checked out by @x\xEF\xBF\xBD[1A"},
  };
  // The last case's expected bytes EF BF BD are U+FFFD in UTF-8: the escape character is replaced,
  // while the harmless "[1A" after it stays.
  for (const Case& c : cases) EXPECT_EQ(describe_status(parse(c.entry)), c.phrase) << c.entry;
}

// These go through render_answer, so they also cover the choice of layout for the command. Answers
// that are a bare array instead of an object must read as having no files and nothing missing
// here.
TEST(StatusAnswer, Goldens) {
  const Command all{cli::Status{}};
  // Paths on the command only change the sentence for an empty result, from "everything is" to
  // "these are".
  const Command some = testing::with_paths<cli::Status>({"Art"});
  // One character over the 60 to which labels are padded.
  const std::string sixty_one(61, 'p');
  const std::string long_row =
      R"({"files":[{"path":")" + sixty_one + R"(","status":"modified"},{"path":"a","status":"markedForAdd"}]})";
  // The long path runs past the column and is followed by its two spaces, while "a" is padded with
  // 59 spaces to 60 characters, not to 61. The phrases of the two rows therefore start one column
  // apart.
  const std::string long_text = sixty_one + "  edited, not checked out\na" + std::string(59, ' ') +
                                "  to add\n\nRun 'norvane checkout' to check out the files you've edited.";
  // In the case on advice order, two edited files and two outdated ones give one line each, and
  // the second outdated file shows that a missing withChanges counts as no changes. In the stale
  // case, //a.txt comes from "typed", while "My b.txt" has none and is quoted for its space; no
  // pull advice appears, because neither file is outdated without changes.
  testing::expect_goldens({
      {"only not-here", all, R"({"files":[],"notHere":3})",
       "3 files on the server aren't in this folder yet; run 'norvane pull' to get them."},
      {"nothing", all, R"({"files":[],"notHere":0})", "Nothing to report: everything is up to date."},
      {"nothing under paths", some, R"({"files":[]})", "Nothing to report: these are up to date."},
      {"empty array", all, "[]", "Nothing to report: everything is up to date."},
      {"empty array under paths", some, "[]", "Nothing to report: these are up to date."},
      {"table alone", all,
       R"({"files":[{"path":"a.txt","status":"markedForAdd"},{"path":"Art/b.png","status":"markedForDelete"}]})",
       "a.txt      to add\nArt/b.png  to delete"},
      {"one file and one not here", all, R"({"files":[{"path":"a.txt","status":"markedForAdd"}],"notHere":1})",
       "a.txt  to add\n\n1 file on the server isn't in this folder yet; run 'norvane pull' to get it."},
      {"advice once each, in order", all,
       R"({"files":[{"path":"m1","status":"modified"},{"path":"n","status":"notAdded"},{"path":"m2","status":"modified"},
                    {"path":"o","status":"outdated","detail":{"headRevision":4,"withChanges":false}},
                    {"path":"o2","status":"outdated","detail":{"headRevision":4}}],"notHere":2})",
       "m1  edited, not checked out\n"
       "n   new, not added\n"
       "m2  edited, not checked out\n"
       "o   out of date: revision 4 is newer on the server\n"
       "o2  out of date: revision 4 is newer on the server\n"
       "\n"
       "2 files on the server aren't in this folder yet; run 'norvane pull' to get them.\n"
       "Run 'norvane add' to add the new files.\n"
       "Run 'norvane checkout' to check out the files you've edited.\n"
       "Run 'norvane pull' to get the newer versions."},
      {"stale edits", all,
       R"({"files":[{"path":"a.txt","status":"outdated","detail":{"headRevision":12,"withChanges":true},"typed":"//a.txt"},
                    {"path":"My b.txt","status":"checkedOutByMe","detail":{"headRevision":null}}]})",
       "a.txt     edited, but revision 12 is newer on the server\n"
       "My b.txt  checked out, but revision null is newer on the server\n"
       "\n"
       "Someone submitted newer versions of a.txt, My b.txt, so your changes can't be submitted; run 'norvane "
       "revert -f //a.txt \"My b.txt\"' to get the newer versions, after saving a copy of your work."},
      {"long path", all, long_row, long_text},
  });
}

}  // namespace
}  // namespace norvane::render
