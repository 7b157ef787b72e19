/*
 * Checks the shared wording helpers at the points where their results change: plurals, rounding
 * limits, white space, column widths, control characters and time zones. Most tests walk a table
 * of inputs and expected texts, and print the input or the case's name on failure, so a new case
 * needs only a new row. The time tests alone depend on process state, the TZ variable, and
 * therefore run in a fixture that puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "render/render.h"
#include "render/testutil.h"

namespace norvane::render {
namespace {

using testing::parse;

TEST(Wording, CountNoun) {
  struct Case {
    std::uint64_t count;
    std::string_view noun, text;
  };
  // The plural depends on the noun's last letters alone, with no list of exceptions, so "box" and
  // "switch" fix the plain "s" for endings other than "s" and "sh".
  const Case cases[] = {{1, "file", "1 file"}, {0, "file", "0 files"},     {2, "item", "2 items"},
                        {3, "bus", "3 buses"}, {2, "crash", "2 crashes"},  {1, "bus", "1 bus"},
                        {2, "box", "2 boxs"},  {2, "change", "2 changes"}, {2, "switch", "2 switchs"}};
  for (const Case& c : cases) EXPECT_EQ(count_noun(c.count, c.noun), c.text) << c.count << " " << c.noun;
}

TEST(Wording, QuoteWordIsTheWorkspaceOne) {
  // A path with no space in it comes back bare, while a space brings in the double quotes.
  EXPECT_EQ(quote_word("Art/Level_01.umap"), "Art/Level_01.umap");
  EXPECT_EQ(quote_word("My Game"), "\"My Game\"");
}

TEST(Wording, FormatDuration) {
  struct Case {
    std::uint64_t seconds;
    std::string_view text;
  };
  // Pairs sit on both sides of each limit: 89 and 90, 5399 and 5400. The last two rows guard the
  // rounding of huge counts: UINT64_MAX is 5124095576030431 full hours and 15 seconds, so it
  // rounds up to ...432, and UINT64_MAX - 3598 is the smallest count for which adding 3599 before
  // the division would wrap to zero.
  const Case cases[] = {{0, "1 second"},
                        {1, "1 second"},
                        {60, "60 seconds"},
                        {89, "89 seconds"},
                        {90, "2 minutes"},
                        {95, "2 minutes"},
                        {3600, "60 minutes"},
                        {3601, "61 minutes"},
                        {5399, "90 minutes"},
                        {5400, "2 hours"},
                        {7201, "3 hours"},
                        // Rounding up never wraps past the largest count.
                        {UINT64_MAX, "5124095576030432 hours"},
                        {UINT64_MAX - 3598, "5124095576030431 hours"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(Wording, DescriptionSummary) {
  struct Case {
    json::Value value;
    std::string_view text;
  };
  // The number and the null stand for descriptions of the wrong type, which read the same as a
  // blank one. In "a\r\r\nb" one CR goes with the line end and the other is left to become a mark.
  const Case cases[] = {
      {"  Fix lighting\r\nand fog", "Fix lighting"},
      {"   ", "(no description)"},
      {30, "(no description)"},
      {nullptr, "(no description)"},
      {"\xE3\x80\x80\xC2\xA0One line\xE2\x80\x83", "One line"},  // ideographic, no-break and em spaces
      {"\n\nSecond\rline\n", "Second\xEF\xBF\xBDline"},          // a lone CR is no line end
      {"a\r\r\nb", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(description_summary(c.value), c.text) << json::describe(c.value);
}

TEST(Wording, DescribeChange) {
  struct Case {
    std::string_view record, text;
  };
  // The order of the checks shows here: "revertedTo" beats a rename even when it is 0, but -1
  // isn't an unsigned number and falls through. The match on "renamed" respects case, so "Renamed"
  // is shown as it came.
  const Case cases[] = {
      {R"({"change":"edited","revertedTo":4})", "rolled back to revision 4"},
      {R"({"change":"renamed","fromPath":"Old/a.txt","revertedTo":0})", "rolled back to revision 0"},
      {R"({"change":"renamed","fromPath":"Old/a.txt"})", "renamed from Old/a.txt"},
      {R"({"change":"renamed","revertedTo":-1})", "renamed"},
      {R"({"change":"Renamed","fromPath":"x"})", "Renamed"},
      {R"({"change":"added","fromPath":"x"})", "added"},
      {R"({"fromPath":"x"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_change(parse(c.record)), c.text) << c.record;
}

TEST(Tables, LabelTable) {
  EXPECT_EQ(label_table({{"Device:", "a"}, {"Project:", "b"}, {"Workspace:", "c"}}, ""),
            "Device:     a\nProject:    b\nWorkspace:  c");
  // "Café:" has five characters but six bytes, so padding by bytes would leave the second row one
  // column off.
  EXPECT_EQ(label_table({{"Café:", "x"}, {"ab", "y"}}, "  "), "  Café:  x\n  ab     y");
  const std::string long_label(70, 'L');
  // The column stops at 60, so "short" gets 55 spaces plus the two-space gap, while the label of
  // 70 characters keeps its full length.
  EXPECT_EQ(label_table({{long_label, "v"}, {"short", "w"}}, ""),
            long_label + "  v\nshort" + std::string(55, ' ') + "  w");
  EXPECT_EQ(label_table({}, "  "), "");
}

TEST(Tables, ColumnTable) {
  // "a" ends its row and gets no padding, though its column is two wide because of "bb" below it.
  EXPECT_EQ(column_table({{"7", "a"}, {"12", "bb", "x"}}), " 7  a\n12  bb  x");
  EXPECT_EQ(column_table({{"3"}}), "3");
  EXPECT_EQ(column_table({{"9", "é", "last"}, {"10", "long", "z"}}), " 9  é     last\n10  long  z");
  EXPECT_EQ(column_table({}), "");
}

TEST(Tables, ListsAndSections) {
  EXPECT_EQ(indented_list({"a", "b"}), "  a\n  b");
  // Absent sections leave no blank line, not even at the start.
  EXPECT_EQ(join_sections({std::nullopt, "one", std::nullopt, "two"}), "one\ntwo");
  EXPECT_EQ(join_sections({std::nullopt}), "");
  EXPECT_EQ(counted_block({}, "Pulled {}.", "Pulled {}:", "file"), std::nullopt);
  EXPECT_EQ(counted_block({"a"}, "Pulled {}.", "Pulled {}:", "file"), "Pulled a.");
  EXPECT_EQ(counted_block({"a", "b"}, "Pulled {}.", "Pulled {}:", "file"), "Pulled 2 files:\n  a\n  b");
}

TEST(Tables, JsonText) {
  EXPECT_EQ(json_text(12), "12");
  EXPECT_EQ(json_text("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(json_text(nullptr), "null");
  EXPECT_EQ(json_text(true), "true");
  // The literal is split because a hex escape takes in all the hex digits that follow, so
  // "\x9B31m" would be read as one longer escape.
  EXPECT_EQ(json_text(std::string("\xC2\x9B"
                                  "31m")),
            "\"\xEF\xBF\xBD"
            "31m\"");
}

// Nothing a server sends can move the cursor, recolour, retitle or ring the terminal.
TEST(TerminalSafe, ReplacesControlsAndBrokenUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  // A control character gives one mark however many bytes it takes, while broken UTF-8 gives one
  // mark per byte: C2 80 becomes one, the surrogate ED A0 80 three. C2 A0 lies just past the C1
  // range and is kept. The row with the NUL passes its length, as the string would otherwise end
  // there.
  const Case cases[] = {
      {"plain", "Art/Level 01.umap", "Art/Level 01.umap"},
      {"non-ASCII kept", "Café \xE2\x9C\x93 \xF0\x9F\x8E\xAE", "Café \xE2\x9C\x93 \xF0\x9F\x8E\xAE"},
      {"CSI colour", "\x1B[31mred\x1B[0m", r + "[31mred" + r + "[0m"},
      {"OSC title with BEL", "\x1B]0;owned\x07", r + "]0;owned" + r},
      {"carriage return overwrite", "fine\rEVIL", "fine" + r + "EVIL"},
      {"newline", "a\nb", "a" + r + "b"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a" + r + "b" + r + "c"},
      {"DEL", "a\x7F", "a" + r},
      {"C1 CSI U+009B",
       "\xC2\x9B"
       "2J",
       r + "2J"},
      {"C1 range ends", "\xC2\x80\xC2\x9F\xC2\xA0", r + r + "\xC2\xA0"},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"raw C1 byte",
       "\x9B"
       "2J",
       r + "2J"},
      {"over-long ESC", "\xC0\x9B", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"cut sequence", "ab\xE2\x9C", "ab" + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.name;
}

// TZ belongs to the whole process, so a zone left behind would change the local times in tests
// that run later. TearDown also runs after a failed check.
class LocalTime : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // tzset makes the C library take up the new value; the variable alone isn't sure to reach each
  // time function.
  void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  // Read when the fixture is built, before a test can change the zone, and copied because setenv
  // may invalidate the pointer from getenv. Empty means that TZ wasn't set, so it is removed again
  // afterwards.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(LocalTime, FormatsRfc3339InTheLocalZone) {
  // POSIX zone strings count hours west of UTC, hence the minus sign for a zone to the east.
  zone("UTC-1");  // one hour east of UTC
  struct Case {
    std::string_view in, out;
  };
  // 18:05 at +02:00 is 16:05 UTC and so 17:05 here; 23:30 at -01:00 is 00:30 UTC on the next day
  // and so 01:30. Seconds are dropped, which keeps the leap second in its own minute, 00:59. Texts
  // that aren't a full, valid RFC 3339 time, such as one without an offset or with hour 24, come
  // back as they were, apart from control characters, which are replaced.
  const Case cases[] = {
      {"2025-03-04T16:05:00Z", "2025-03-04 17:05"},
      {"2025-03-04t16:05:59.999z", "2025-03-04 17:05"},
      {"2025-03-04T18:05:00+02:00", "2025-03-04 17:05"},
      {"2025-03-04T23:30:00-01:00", "2025-03-05 01:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29 01:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01 00:59"},
      {"yesterday", "yesterday"},
      {"", ""},
      {"2025-03-04", "2025-03-04"},
      {"2025-03-04T16:05:00", "2025-03-04T16:05:00"},
      {"2025-02-29T16:05:00Z", "2025-02-29T16:05:00Z"},
      {"2025-13-01T16:05:00Z", "2025-13-01T16:05:00Z"},
      {"2025-03-04T24:00:00Z", "2025-03-04T24:00:00Z"},
      {"2025-03-04T16:05:00.Z", "2025-03-04T16:05:00.Z"},
      {"2025-03-04T16:05:00+0100", "2025-03-04T16:05:00+0100"},
      {"2025-03-04T16:05:00Zjunk", "2025-03-04T16:05:00Zjunk"},
      {"\x1B[2J", "\xEF\xBF\xBD[2J"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_time(c.in), c.out) << c.in;
  // A second zone within the same test shows that the zone isn't kept from the first call.
  zone("UTC");
  EXPECT_EQ(format_time("2025-03-04T16:05:00Z"), "2025-03-04 16:05");
}

}  // namespace
}  // namespace norvane::render
