/*
 * Checks how read_settings_file and write_settings_file carry a struct to JSON text and back, on a
 * sample record that holds a number, a text, a list of records and a map. The fixture writes given
 * text to one path in a temporary folder and reads it with 1 as the newest format version it
 * accepts. A read ends here in a record, in an empty optional for an absent file, or in a
 * StoreError of kind Newer, Corrupt or Io. Some tests compare whole user sentences, so a change of
 * wording in the store has to be made here too.
 */
#include "store/files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <vector>

#include "store/testutil.h"

namespace norvane::store {
namespace {

using testing::TempFolder;

// As a list item this shows that required fields hold at depth: "items": [{}] is Corrupt, and in
// the array form an item is itself an array, as in [["n"]].
struct Inner {
  std::string name;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() { return std::tuple{json::required("name", &Inner::name)}; }
};

struct SampleFile {
  std::uint64_t formatVersion = 0;
  std::string label;
  std::vector<Inner> items;
  std::map<std::string, std::string> tags;
  static constexpr std::string_view json_name = "SampleFile";
  // The tuple's order is the order of the keys in the written file and of the values in the array
  // form. formatVersion must stay first, or [2, "l", [], {}] would no longer be read as version 2.
  static constexpr auto json_fields() {
    return std::tuple{json::required("formatVersion", &SampleFile::formatVersion),
                      json::required("label", &SampleFile::label), json::required("items", &SampleFile::items),
                      json::required("tags", &SampleFile::tags)};
  }
};

class SettingsFiles : public ::testing::Test {
 protected:
  // Must stay declared before file, which is built from it when the fixture is constructed.
  TempFolder temp;
  fs::path file = temp / "sample.json";

  // Puts each text at the same path, so one test can run through many of them. The outer expected
  // tells failure from success, the inner optional tells a record from no file, and tests check
  // both layers.
  std::expected<std::optional<SampleFile>, StoreError> read(const std::string& text) {
    testing::write_text(file, text);
    return read_settings_file<SampleFile>(file, "the sample list", 1);
  }
};

TEST_F(SettingsFiles, WrittenPrettyWithTheVersionFirst) {
  // The quotes, braces, colon and comma in the label must come through as text. A pretty printer
  // that broke lines at braces and commas without tracking strings would fail the comparison
  // below.
  const SampleFile sample{
      .formatVersion = 1, .label = "a \"quoted\" {label}, with: punctuation", .items = {{"x"}, {"y"}}, .tags = {}};
  ASSERT_TRUE(write_settings_file(file, sample));
  EXPECT_EQ(testing::read_text(file),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"label\": \"a \\\"quoted\\\" {label}, with: punctuation\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"x\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": {}\n"
            "}");
  auto back = read_settings_file<SampleFile>(file, "the sample list", 1);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->label, sample.label);
  EXPECT_EQ((*back)->items.size(), 2u);
}

TEST_F(SettingsFiles, MissingFileIsNoRecord) {
  auto result = read_settings_file<SampleFile>(temp / "absent.json", "the sample list", 1);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(SettingsFiles, AcceptedForms) {
  // In turn: an older version, keys in another order, an unknown key skipped along with its nested
  // value, and the array form with white space around it.
  const char* texts[] = {
      R"({"formatVersion": 0, "label": "l", "items": [], "tags": {}})",
      R"({"tags": {}, "items": [], "label": "l", "formatVersion": 1})",
      R"({"formatVersion": 1, "future": {"deep": [1, 2]}, "label": "l", "items": [], "tags": {}})",
      " \t\r\n[1, \"l\", [[\"n\"]], {\"k\": \"v\"}] \n",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto result = read(texts[i]);
    ASSERT_TRUE(result) << texts[i] << ": " << result.error().text();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->label, "l");
  }
}

// {"formatVersion": 2} lacks three required fields and {"formatVersion": 7, "label": 3} has a
// label of the wrong type. Both would be Corrupt if the shape were checked first, and the user
// would be told of damage instead of an update.
TEST_F(SettingsFiles, NewerVersionIsReportedBeforeTheShape) {
  // The array form carries the version as its first value.
  for (const char* text :
       {R"({"formatVersion": 2})", R"({"formatVersion": 7, "label": 3})", R"([2, "l", [], {}])", R"([7, 3])"}) {
    auto result = read(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind, StoreError::Kind::Newer) << text;
    EXPECT_EQ(
        result.error().text(),
        fmt::format("The sample list at {} was written by a newer Norvane (format {}); update Norvane to read it.",
                    file.string(), result.error().version));
  }
  // Pins the number itself: the loop above builds its expected sentence from error().version and
  // would agree with any value there.
  EXPECT_EQ(read(R"({"formatVersion": 2})").error().version, 2u);
}

TEST_F(SettingsFiles, DamagedContentIsCorrupt) {
  const char* texts[] = {
      "",
      "null",
      R"({"formatVersion": 1, "label": "l", "items": [], "tags": {}} trailing)",
      R"({"formatVersion": 1.0, "label": "l", "items": [], "tags": {}})",
      R"({"formatVersion": -1, "label": "l", "items": [], "tags": {}})",
      R"({"formatVersion": "1", "label": "l", "items": [], "tags": {}})",
      R"({"label": "l", "items": [], "tags": {}})",
      R"({"formatVersion": 1, "label": "l", "label": "m", "items": [], "tags": {}})",
      R"({"formatVersion": 1, "label": "l", "items": [], "tags": {"a": "x", "a": "y"}})",
      R"({"formatVersion": 1, "label": "l", "items": [], "tags": {"a": "x", "\u0061": "y"}})",
      R"({"formatVersion": 1, "label": 5, "items": [], "tags": {}})",
      R"([1, "l", []])",
      R"({"formatVersion": 1, "label": "l", "items": [{}], "tags": {}})",
      "{\"formatVersion\": 1,",
  };
  for (const char* text : texts) {
    auto result = read(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind, StoreError::Kind::Corrupt) << text;
    EXPECT_EQ(result.error().path, file);
    EXPECT_TRUE(result.error().text().starts_with("The sample list at " + file.string() + " is damaged: "))
        << result.error().text();
  }
  // A value of the wrong kind names the record it expected.
  EXPECT_NE(read("[]").error().detail.find("struct SampleFile"), std::string::npos) << read("[]").error().detail;
  EXPECT_NE(read("5").error().detail.find("struct SampleFile"), std::string::npos);
}

TEST_F(SettingsFiles, UnreadableFileIsAnIoErrorAndLeftAlone) {
  // A folder at the file's path exists but can't be read as a file, and this holds even for a user
  // whom file permissions wouldn't stop.
  fs::create_directory(file);
  auto result = read_settings_file<SampleFile>(file, "the sample list", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(result.error().path, file);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace norvane::store
