/*
 * Pins the full text of the log, print, locks and rollback answers, with the column spacing and
 * line breaks included. The cases pair a command with a JSON answer, as some texts depend on both:
 * whether paths were given selects the kind of log and the wording for no locks. Since log tables
 * show local time, the fixture fixes the zone to UTC around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "render/testutil.h"

namespace norvane::render {
namespace {

using cli::Command;

class HistoryAnswers : public ::testing::Test {
 protected:
  // The dates in the tables read the same as written.
  void SetUp() override {
    // Has to run before TZ is overwritten, and copies the value since setenv may invalidate the
    // pointer.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // Removes the variable if it wasn't set before, as an empty TZ isn't the same as none.
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

Command print_command() {
  return Command{cli::Print{}};
}

// The rollback sentence takes its path and old revision from the command, so both are set here and
// the JSON holds only the new revision.
Command rollback(std::string path, std::uint64_t revision) {
  cli::Rollback command;
  command.path = std::move(path);
  command.revision = revision;
  return Command{command};
}

TEST_F(HistoryAnswers, Goldens) {
  const Command project_log{cli::Log{}};
  // Named in the order b, a on purpose: the expected text lists a.txt first, because the order
  // comes from the keys of "histories".
  const Command path_log = testing::with_paths<cli::Log>({"b.txt", "a.txt"});
  // In the project log " 9" is padded to the width of "10", the date that can't be read is shown
  // as it came, and the missing "changes" reads "0 changes". The print cases keep the escape
  // character and add no line break at the end, unlike the tables, where control characters are
  // replaced.
  testing::expect_goldens({
      {"project log aligns numbers", project_log,
       R"({"revisions":[
           {"number":10,"date":"2025-03-04T16:05:00Z","author":"@lumo","changes":1,"description":"  Fix fog\r\nmore"},
           {"number":9,"date":"not a date","author":"@ada","description":"   "}]})",
       "10  2025-03-04 16:05  @lumo  1 change   Fix fog\n"
       " 9  not a date        @ada   0 changes  (no description)"},
      {"project log empty", project_log, R"({"revisions":[]})", "This project has no revisions yet."},
      {"path log in key order", path_log,
       R"({"histories":{
           "b.txt":[],
           "a.txt":[{"revision":12,"date":"2025-03-04T16:05:00Z","author":"@lumo","change":"edited","revertedTo":4,"description":"Back"},
                    {"revision":3,"date":"2025-01-02T03:04:05Z","author":"@ada","change":"renamed","fromPath":"old.txt"}]}})",
       "a.txt:\n"
       "  12  2025-03-04 16:05  @lumo  rolled back to revision 4  Back\n"
       "   3  2025-01-02 03:04  @ada   renamed from old.txt       (no description)\n"
       "\n"
       "b.txt has no history on the server."},
      {"path log not a list", path_log, R"({"histories":{"a.txt":{}}})", "a.txt has no history on the server."},
      {"path log of the top", testing::with_paths<cli::Log>({"."}), R"({"histories":{"":[]}})",
       "The top of the project has no history on the server."},
      {"path log empty", path_log, R"({"histories":{}})", ""},
      {"print text", print_command(), R"({"text":"line\n\u001b[0m raw\n","path":"a.txt"})", "line\n\x1B[0m raw\n"},
      {"print text without final newline", print_command(), R"({"text":"abc"})", "abc"},
      {"print saved at revision", print_command(), R"({"path":"a.txt","revision":7,"out":"/tmp/a","bytes":1})",
       "Saved a.txt at revision 7 to /tmp/a (1 byte)."},
      {"print saved", print_command(), R"({"path":"a.txt","revision":null,"out":"/tmp/a","bytes":2048})",
       "Saved a.txt to /tmp/a (2048 bytes)."},
      {"locks", Command{cli::Locks{}},
       R"([{"path":"Art/a.png","holder":"@lumo","deviceName":"STUDIO"},{"path":"b","holder":"@ada","deviceName":"PC"}])",
       "Art/a.png  @lumo on STUDIO\nb          @ada on PC"},
      {"no locks", Command{cli::Locks{}}, "[]", "Nobody has any files checked out."},
      {"no locks on those", testing::with_paths<cli::Locks>({"a"}), "[]", "Nobody has those files checked out."},
      {"rollback", rollback("Art/a b.png", 4), R"({"revision":11})",
       "Rolled back Art/a b.png to its content at revision 4, as new revision 11."},
  });
}

}  // namespace
}  // namespace norvane::render
