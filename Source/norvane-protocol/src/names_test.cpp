#include "names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace norvane::protocol::names {
namespace {

const std::string kLength = "Paths are 1 to 1024 bytes.";
const std::string kControl = "Paths can't contain control characters.";
const std::string kNfc = "Paths are in composed Unicode form (NFC).";
const std::string kSegments = "Paths are relative, separated by single /, without . or .. segments.";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(PathRules, WireRuleTable) {
  const struct {
    std::string path;
    std::optional<std::string> message;
  } cases[] = {
      {"Art/hero.png", std::nullopt},
      {"a", std::nullopt},
      {"", kLength},
      {repeat("a", 1024), std::nullopt},
      {repeat("a", 1025), kLength},
      {repeat("\t", 1025), kLength},  // length is tested first
      {"a\tb", kControl},
      {"a\x7f"
       "b",
       kControl},
      {"a\u0085b", kControl},  // U+0080 to U+009F are control characters too
      {"a\u009fb", kControl},
      {std::string("a\0b", 3), kControl},
      {"a\u00a0b", std::nullopt},  // no-break space is not
      {"e\u0301", kNfc},
      {"\u00e9", std::nullopt},
      {"\u1e0b\u0323", kNfc},  // the quick check says maybe; the composed form differs
      {"a\xff"
       "b",
       kNfc},  // ill-formed UTF-8
      {"a\xc3", kNfc},
      {"\u0301", std::nullopt},  // a lone combining mark is already composed
      {"/a", kSegments},
      {"a/", kSegments},
      {"a//b", kSegments},
      {"./a", kSegments},
      {"a/./b", kSegments},
      {"a/..", kSegments},
      {"..", kSegments},
      {"a/.../b", std::nullopt},
      {"a/.b/c..", std::nullopt},
      {"e\u0301/", kNfc},  // the composed form is tested before the segments
  };
  for (const auto& c : cases) EXPECT_EQ(owned(validate_path(c.path)), c.message) << "path: " << c.path;
}

TEST(PathRules, WindowsRuleTable) {
  const std::string astral = "\U0001F600";  // one character, two UTF-16 units
  const std::string budget = "the whole path is longer than 200 characters (Windows path-length budget)";
  const struct {
    std::string path;
    std::optional<std::string> message;
  } cases[] = {
      {"Art/hero.png", std::nullopt},
      {repeat("a", 200), std::nullopt},
      {repeat("a", 201), budget},
      // 200 units pass the budget (and reach the segment-length test at 400 bytes).
      {repeat(astral, 100), "a folder or file name is too long"},
      {repeat(astral, 101), budget},
      {repeat(astral, 60) + "/" + repeat(astral, 39), std::nullopt},
      {repeat(astral, 60) + "/" + repeat(astral, 40), budget},
      {repeat("\u00e9", 100) + "/" + repeat("\u00e9", 99), std::nullopt},  // two bytes, one unit each
      {"a/./b", "contains a \".\" path segment"},
      {"..", "contains a \"..\" path segment"},
      {"a//b", "has an empty folder or file name"},
      {"/a", "has an empty folder or file name"},
      {"a\tb/c", "\u201Ca\tb\u201D contains a control character"},
      {"a\x7f"
       "b",
       std::nullopt},  // only characters below U+0020 count here
      {"a<b>c", "\u201Ca<b>c\u201D uses < > \u2014 not allowed on Windows"},
      {"a**b", "\u201Ca**b\u201D uses * * \u2014 not allowed on Windows"},
      {"x/\"q\":|?\\", "\u201C\"q\":|?\\\u201D uses \" \" : | ? \\ \u2014 not allowed on Windows"},
      {"a.", "\u201Ca.\u201D ends with a dot or space"},
      {"...", "\u201C...\u201D ends with a dot or space"},
      {" a ", "\u201C a \u201D ends with a dot or space"},
      {" a", "\u201C a\u201D starts with a space"},
      {"CON", "\u201CCON\u201D is a reserved device name on Windows"},
      {"con", "\u201Ccon\u201D is a reserved device name on Windows"},
      {"dir/Con.txt", "\u201CCon.txt\u201D is a reserved device name on Windows"},
      {"aux.tar.gz", "\u201Caux.tar.gz\u201D is a reserved device name on Windows"},
      {"PRN/x", "\u201CPRN\u201D is a reserved device name on Windows"},
      {"nul", "\u201Cnul\u201D is a reserved device name on Windows"},
      {"com1", "\u201Ccom1\u201D is a reserved device name on Windows"},
      {"LPT9.log", "\u201CLPT9.log\u201D is a reserved device name on Windows"},
      {"console", std::nullopt},
      {"COM0", std::nullopt},
      {"LPT10", std::nullopt},
      {"a.con", std::nullopt},
      {repeat("\u20ac", 85), std::nullopt},  // 255 bytes
      {repeat("\u20ac", 86), "a folder or file name is too long"},
      {"a./CON", "\u201Ca.\u201D ends with a dot or space"},  // only the first failing segment
  };
  for (const auto& c : cases) EXPECT_EQ(check_windows_name(c.path), c.message) << "path: " << c.path;
}

TEST(PathRules, IsWithinTable) {
  const struct {
    std::string_view path, prefix;
    bool within;
  } cases[] = {
      {"a/b", "", true},    {"a", "a", true},     {"a/b", "a", true},
      {"a/b", "a/", false}, {"ab/c", "a", false}, {"Textures2/a.png", "Textures", false},
      {"a", "a/b", false},  {"A/b", "a", false},  // bytes compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.path, c.prefix), c.within) << c.path << " in " << c.prefix;
}

TEST(PathRules, ValidPathPassesBothRuleSets) {
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"Art/hero.png", true},
      {"Caf\u00e9/\U0001F600.txt", true},
      {"", false},  // wire: length
      {"a\x7f"
       "b",
       false},                  // wire only: the Windows rules let DEL through
      {"Cafe\u0301", false},    // wire: not composed
      {"a//b", false},          // both
      {"a<b>.txt", false},      // Windows: forbidden characters
      {"docs/CON.txt", false},  // Windows: device name
      {"notes.", false},        // Windows: trailing dot
      {repeat("a", 200), true},
      {repeat("a", 201), false},  // Windows: path budget
      {repeat("a", 256), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_path(c.path), c.valid) << "path: " << c.path;
}

TEST(NameClash, FoldSegmentTable) {
  const struct {
    std::string segment;
    std::string folded;
  } cases[] = {
      {"Hero.PNG", "hero.png"},
      {"a_B-1", "a_b-1"},
      {"Caf\u00c9", "caf\u00e9"},
      {"Cafe\u0301", "caf\u00e9"},                               // composed before lower-casing
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final small sigma
      {"\u03a3\u039f", "\u03c3\u03bf"},
      {"STRASSE", "strasse"},
      {"Stra\u00dfe", "stra\u00dfe"},
      {"\u0130", "i\u0307"},  // full mapping: one character may become two
  };
  for (const auto& c : cases) EXPECT_EQ(fold_segment(c.segment), c.folded) << c.segment;
}

TEST(NameClash, LowerCasingThatMakesComposableTextStillClashes) {
  // Lower-casing can give a letter and a mark that compose: these capital spellings must fold to
  // the precomposed small letter, or they would not clash with it.
  const struct {
    std::string capital;
    std::string small;
  } cases[] = {
      {"J\u030C", "\u01F0"},              // J with caron
      {"H\u0331", "\u1E96"},              // H with macron below
      {"T\u0308", "\u1E97"},              // T with diaeresis
      {"W\u030A", "\u1E98"},              // W with ring above
      {"\u03AA\u0301", "\u0390"},         // Greek capital iota with dialytika, acute
      {"\u03AB\u0301", "\u03B0"},         // upsilon with dialytika, acute
      {"\u03A1\u0313", "\u1FE4"},         // rho with psili
      {"\u0386\u0345", "\u1FB4"},         // alpha with tonos, ypogegrammeni
      {"\u1FBC\u0342", "\u1FB7"},         // alpha with prosgegrammeni, perispomeni
      {"\u0130\u0316", "i\u0316\u0307"},  // the marks of the dotted capital I are reordered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capital);
    EXPECT_EQ(fold_segment(c.capital), c.small);
    EXPECT_EQ(fold_segment(c.small), c.small);
    FoldIndex index;
    index.insert(c.small + "/a.png");
    EXPECT_EQ(index.find_clash(c.capital + "/b.png"),
              "clashes with \u201C" + c.small + "\u201D when case or accents are ignored");
  }
}

TEST(NameClash, FindClashTable) {
  const auto clash = [](std::string_view spelling) {
    return std::optional<std::string>("clashes with \u201C" + std::string(spelling) +
                                      "\u201D when case or accents are ignored");
  };
  const struct {
    const char* what;
    std::vector<std::string> inserted;
    std::string tested;
    std::optional<std::string> message;
  } cases[] = {
      {"empty index", {}, "Art/Hero.png", std::nullopt},
      {"same spelling", {"Art/Hero.png"}, "Art/Hero.png", std::nullopt},
      {"folder differs", {"Art/Hero.png"}, "art/hero.png", clash("Art")},
      {"file differs", {"Art/Hero.png"}, "Art/hero.png", clash("Art/Hero.png")},
      {"highest folder where the spellings part", {"art/Hero.png"}, "Art/hero.png", clash("art")},
      {"first differing spelling, art", {"Art/a.png", "art/b.png"}, "Art/c.png", clash("art")},
      {"first differing spelling, Art", {"Art/a.png", "art/b.png"}, "ART/c.png", clash("Art")},
      {"unrelated path", {"Art/Hero.png"}, "Audio/x.wav", std::nullopt},
      {"a file under the folder is no clash", {"Art"}, "Art/x.png", std::nullopt},
      {"accents are kept", {"Caf\u00e9"}, "Cafe", std::nullopt},
      {"case of an accented letter", {"Caf\u00e9"}, "CAF\u00c9", clash("Caf\u00e9")},
      {"combining accent", {"Caf\u00e9/x"}, "Cafe\u0301/x", clash("Caf\u00e9")},
      {"greek final sigma",
       {"\u03bf\u03b4\u03bf\u03c2"},
       "\u039f\u0394\u039f\u03a3",
       clash("\u03bf\u03b4\u03bf\u03c2")},
      {"no ss to sharp s", {"Stra\u00dfe"}, "STRASSE", std::nullopt},
      {"empty segments do not fail", {"a//b", "/c"}, "A//B", clash("a")},
  };
  for (const auto& c : cases) {
    FoldIndex index;
    for (const auto& p : c.inserted) index.insert(p);
    EXPECT_EQ(index.find_clash(c.tested), c.message) << c.what;
  }
}

TEST(NameClash, RepeatedInsertRecordsEachSpellingOnce) {
  FoldIndex index;
  index.insert("Art/a.png");
  index.insert("Art/a.png");
  index.insert("art/b.png");
  // "Art" comes before "art" and was recorded once: testing a third spelling names it.
  EXPECT_EQ(index.find_clash("ART/c.png"), "clashes with \u201CArt\u201D when case or accents are ignored");
  EXPECT_EQ(index.find_clash("Art/a.png"), "clashes with \u201Cart\u201D when case or accents are ignored");
}

// The rules of the clash index as plainly as they read: each prefix's folded key in full.
struct PlainFoldModel {
  std::map<std::string, std::vector<std::string>> spellings;
  // Calls f(key, spelling) for each prefix until f gives a value.
  template <typename F>
  std::optional<std::string> walk(const std::string& path, F f) const {
    std::string key;
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      if (start != 0) key += '/';
      key += fold_segment(path.substr(start, slash == std::string::npos ? slash : slash - start));
      if (auto found = f(key, path.substr(0, slash))) return found;
      if (slash == std::string::npos) return std::nullopt;
      start = slash + 1;
    }
  }
  void insert(const std::string& path) {
    walk(path, [&](const std::string& key, const std::string& spelling) -> std::optional<std::string> {
      auto& list = spellings[key];
      if (std::find(list.begin(), list.end(), spelling) == list.end()) list.push_back(spelling);
      return std::nullopt;
    });
  }
  std::optional<std::string> find_clash(const std::string& path) const {
    return walk(path, [&](const std::string& key, const std::string& spelling) -> std::optional<std::string> {
      const auto found = spellings.find(key);
      if (found == spellings.end()) return std::nullopt;
      for (const auto& recorded : found->second) {
        if (recorded != spelling) return "clashes with \u201C" + recorded + "\u201D when case or accents are ignored";
      }
      return std::nullopt;
    });
  }
};

// The index against the plain model over random interleavings of insertions and tests of paths
// that share folders.
TEST(NameClash, IndexAgreesWithPlainModel) {
  const std::vector<std::string> segments = {"a",      "A",      "b",      "ab",      "aB",
                                             "Ab",     "\u00e9", "\u00c9", "e\u0301", "J\u030C",
                                             "\u01F0", "\u03a3", "\u03c3", "\u03c2",  "x.png"};
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    PlainFoldModel model;
    FoldIndex index;
    for (int step = 0; step < 60; ++step) {
      std::string path = segments[rng() % segments.size()];
      for (std::size_t depth = rng() % 4; depth > 0; --depth) path += "/" + segments[rng() % segments.size()];
      if (rng() % 2 == 0) {
        model.insert(path);
        index.insert(path);
      } else {
        ASSERT_EQ(index.find_clash(path), model.find_clash(path)) << "round " << round << ", path " << path;
      }
    }
  }
}

}  // namespace
}  // namespace norvane::protocol::names
