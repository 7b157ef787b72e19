/*
 * Pins the exact text of the `revert`, `submit` and `pull` answers. The three commands are
 * default-built, so the wording in each row follows from its JSON. The rows cover one file,
 * several files, paths found in more than one list, and sections that are left out or combined.
 */
#include <gtest/gtest.h>

#include "render/testutil.h"

namespace norvane::render {
namespace {

using cli::Command;

TEST(ChangeAnswers, Goldens) {
  const Command revert{cli::Revert{}};
  const Command submit{cli::Submit{}};
  const Command pull{cli::Pull{}};
  // The quotes belong to the text, so that it can be placed in the JSON below as a value. It has
  // to match the reason `submit` compares with exactly; otherwise a.txt would be listed under "Not
  // submitted".
  const std::string stale = R"("someone submitted a newer version after you got yours")";
  // One refusal of each kind with nothing submitted, so the answer names only the revision and
  // then has both refusal sections.
  const std::string stale_and_other =
      R"({"conflicts":[{"path":"a.txt","reason":)" + stale +
      R"(},{"path":"b.txt","reason":"the name is reserved"}],"submitted":[],"revision":9})";
  // "revert sorted by bytes" puts Z.txt before a.txt because Z is byte 5A and a is 61, and its
  // five entries make "4 files", as a.txt is in two lists. "revert nothing" expects an empty text,
  // whereas `pull` with nothing to do has a sentence. In "pull and skipped two" the suggested
  // command quotes only the path with a space, '//b c', so that it stays one argument, while the
  // prose leaves both paths bare. "submit refused path is not submitted" has b.txt in both lists
  // and expects it only among the refusals.
  testing::expect_goldens({
      {"revert thrown away and released", revert, R"({"reverted":["a.txt"],"released":["a.txt"]})",
       "Reverted a.txt: your changes thrown away, checkout released."},
      {"revert moved back", revert, R"({"movedBack":[{"from":"Old/a.txt","to":"New/a.txt"}]})",
       "Reverted New/a.txt: moved back to Old/a.txt."},
      {"revert sorted by bytes", revert,
       R"({"released":["b.txt","a.txt"],"restored":["Z.txt"],"unmarkedAdd":["c.txt"],"discarded":["a.txt"]})",
       "Reverted 4 files:\n"
       "  Z.txt: no longer marked to delete\n"
       "  a.txt: your changes thrown away, checkout released\n"
       "  b.txt: checkout released\n"
       "  c.txt: no longer marked to add; the file is kept"},
      {"revert twice in one list", revert, R"({"reverted":["a","a"]})",
       "Reverted a: your changes thrown away, your changes thrown away."},
      {"revert only skipped", revert, R"({"reverted":[],"skipped":["a.txt"]})",
       "Kept your changes to a.txt; pass -f to throw them away."},
      {"revert all sections", revert, R"({"reverted":["a"],"skipped":["b","c"],"readOnlyFailed":["d","e"]})",
       "Reverted a: your changes thrown away.\n"
       "Kept your changes to 2 files; pass -f to throw them away:\n  b\n  c\n"
       "Couldn't make 2 files read-only again:\n  d\n  e"},
      {"revert read-only one", revert, R"({"readOnlyFailed":["d"]})", "Couldn't make d read-only again."},
      {"revert nothing", revert, R"({})", ""},
      {"submit one", submit, R"({"submitted":["a.txt"],"revision":7})", "Submitted a.txt as revision 7."},
      {"submit files and a folder", submit,
       R"({"submitted":["a.txt","b.txt"],"submittedFolders":["Old"],"revision":7})",
       "Submitted 3 files as revision 7:\n  a.txt\n  b.txt\n  Old/ (deleted)"},
      {"submit refused path is not submitted", submit,
       R"({"submitted":["a.txt","b.txt"],"conflicts":[{"path":"b.txt","reason":"too big"}],"revision":"r8"})",
       "Submitted a.txt as revision \"r8\".\nNot submitted:\n  b.txt: too big"},
      {"submit stale and other", submit, stale_and_other,
       "Submitted revision 9.\n"
       "Not submitted:\n  b.txt: the name is reserved\n"
       "Someone submitted a newer version of a.txt, so your changes can't be submitted; run 'norvane revert -f "
       "//a.txt' to get the newer version, after saving a copy of your work."},
      {"submit no revision", submit, R"({"readOnlyFailed":["x"]})",
       "Submitted revision null.\nCouldn't make x read-only again."},
      {"pull one", pull, R"({"pulled":["a.txt"],"skippedCheckedOut":[]})", "Pulled a.txt."},
      {"pull two", pull, R"({"pulled":["a.txt","b.txt"]})", "Pulled 2 files:\n  a.txt\n  b.txt"},
      {"pull only skipped", pull, R"({"pulled":[],"skippedCheckedOut":["a.txt"]})",
       "Didn't pull a.txt, as you have it checked out. Someone submitted a newer version of a.txt, so your changes "
       "can't be submitted; run 'norvane revert -f //a.txt' to get the newer version, after saving a copy of your "
       "work."},
      {"pull and skipped two", pull, R"({"pulled":["c"],"skippedCheckedOut":["a","b c"]})",
       "Pulled c.\nDidn't pull a, b c, as you have them checked out. Someone submitted newer versions of a, b c, so "
       "your changes can't be submitted; run 'norvane revert -f //a '//b c'' to get the newer versions, after "
       "saving a copy of your work."},
      {"pull nothing", pull, R"({"pulled":[],"skippedCheckedOut":[]})", "Nothing to pull: everything is up to date."},
  });
}

}  // namespace
}  // namespace norvane::render
