/*
 * Checks ignore rules at three levels: the expression text a line translates to, the rule list a
 * whole text parses to, and the verdict on a path. Most tests walk a table of cases and stream the
 * input into the failure message, so a broken row names itself. The matching tests go through
 * Rules::parse and is_ignored, and folder skipping through classify_path. Others feed in very long
 * or repetitive lines and share one rule set between threads.
 */
#include "ignore.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace norvane::ignore {
namespace {

// A line with no slash before its end may match at any depth and starts with "(?:^|/)"; a slash
// earlier in the line ties it to the root with "^". The tail "(?:/|$)" accepts the entry itself
// and what lies below it, while a trailing slash in the line leaves a bare "/" instead.
TEST(IgnoreTranslation, LinesBecomeTheseExpressions) {
  struct Case {
    const char* line;
    const char* expression;
    bool negated;
  } cases[] = {
      {"build", "(?:^|/)build(?:/|$)", false},
      {"build/", "(?:^|/)build/", false},
      {"/build", "^build(?:/|$)", false},
      {"docs/*.txt", "^docs/[^/]*\\.txt(?:/|$)", false},
      {"**/cache", "^(?:.*/)?cache(?:/|$)", false},
      {"logs/**", "^logs/.*(?:/|$)", false},
      {"a/**/b", "^a/(?:.*/)?b(?:/|$)", false},
      {"file?.log", "(?:^|/)file[^/]\\.log(?:/|$)", false},
      {"temp[!a]", "(?:^|/)temp[^a](?:/|$)", false},
      {"!keep.txt", "(?:^|/)keep\\.txt(?:/|$)", true},
      {"***", "(?:^|/).*[^/]*(?:/|$)", false},
      {"[^~&\\[]x", "(?:^|/)[\\^\\~\\&\\\\\\[]x(?:/|$)", false},
      {"[abc", "(?:^|/)\\[abc(?:/|$)", false},
      {"/", "(?:^|/)/", false},
      {"! build", "(?:^|/)\\ build(?:/|$)", true},
      {"été", "(?:^|/)été(?:/|$)", false},
  };
  for (const auto& c : cases) {
    auto rule = compile_pattern(c.line);
    // ASSERT ends the test here, since the lines below dereference the rule.
    ASSERT_TRUE(rule) << c.line;
    EXPECT_EQ(rule->pattern(), c.expression) << c.line;
    EXPECT_EQ(rule->negated, c.negated) << c.line;
  }
}

// An empty class or a reversed range drops the whole line, even when the rest is usable, as in
// "a[]b". A lone "!" has nothing left to negate.
TEST(IgnoreTranslation, LinesThatYieldNoRule) {
  for (const char* line : {"!", "[]", "[!]", "a[]b", "[z-a]", "x[!]/y"}) {
    EXPECT_FALSE(compile_pattern(line)) << line;
  }
  // The other lines of the text still count.
  auto rules = Rules::parse("[]\nkeep\n[z-a]\n");
  ASSERT_EQ(rules.rules().size(), 1u);
  EXPECT_TRUE(rules.is_ignored("keep"));
}

TEST(IgnoreParse, BlankCommentAndLineEndings) {
  for (const char* text : {"", "\n\n  \t\n", "# a\n  # note\n", "\xe3\x80\x80\n"}) {
    auto rules = Rules::parse(text);
    EXPECT_TRUE(rules.empty()) << text;
    EXPECT_FALSE(rules.is_ignored("a"));
    EXPECT_FALSE(classify_path(rules, "a"));
  }
  // Both texts differ only in their line endings. The no-break space and the em space around "b/"
  // are trimmed too, so the second pattern is that of a plain "b/".
  auto lf = Rules::parse("a\n \u00a0b/\u2003\n!c");
  auto crlf = Rules::parse("a\r\n \u00a0b/\u2003\r\n!c");
  ASSERT_EQ(lf.rules().size(), 3u);
  ASSERT_EQ(crlf.rules().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lf.rules()[i].pattern(), crlf.rules()[i].pattern());
  EXPECT_EQ(lf.rules()[1].pattern(), "(?:^|/)b/");
  // "#" starts a comment only at the front of a trimmed line; inside a name it is matched
  // literally.
  EXPECT_TRUE(Rules::parse("a#b").is_ignored("a#b"));
}

TEST(IgnoreParse, AByteOrderMarkAtTheStartOfTheFileIsNotText) {
  // Editors on Windows begin a saved text with one; it must not become part of the first line.
  struct Case {
    // The literals are split after the mark because a hex escape takes every hex digit that
    // follows: "\xBF" directly before "build" would swallow the "b".
    const char* text;
    std::vector<std::string> patterns;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "build\nlogs/",
       {"(?:^|/)build(?:/|$)", "(?:^|/)logs/"}},
      {"\xEF\xBB\xBF"
       "build\r\n",
       {"(?:^|/)build(?:/|$)"}},
      {"\xEF\xBB\xBF"
       "# generated\nbuild",
       {"(?:^|/)build(?:/|$)"}},
      {"\xEF\xBB\xBF"
       "!keep",
       {"(?:^|/)keep(?:/|$)"}},
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBB\xBF\n", {}},
      // Anywhere else it is an ordinary character of a name.
      {"a\n\xEF\xBB\xBF"
       "b",
       {"(?:^|/)a(?:/|$)",
        "(?:^|/)\xEF\xBB\xBF"
        "b(?:/|$)"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "b",
       {"(?:^|/)\xEF\xBB\xBF"
        "b(?:/|$)"}},
  };
  for (const auto& c : cases) {
    auto rules = Rules::parse(c.text);
    std::vector<std::string> patterns;
    for (const auto& rule : rules.rules()) patterns.push_back(rule.pattern());
    // Comparing whole lists also catches an extra rule made from the mark alone.
    EXPECT_EQ(patterns, c.patterns) << c.text;
  }
  auto marked = Rules::parse(
      "\xEF\xBB\xBF"
      "build\n");
  EXPECT_TRUE(marked.is_ignored("build"));
  EXPECT_TRUE(marked.is_ignored("src/build/x.o"));
  EXPECT_TRUE(classify_path(marked, "build"));
  auto middle = Rules::parse(
      "a\n\xEF\xBB\xBF"
      "b");
  EXPECT_FALSE(middle.is_ignored("b"));
  EXPECT_TRUE(
      middle.is_ignored("\xEF\xBB\xBF"
                        "b"));
}

// "build/" matches only with the slash present, so a caller testing a folder has to append it. The
// last matching rule wins, which is why swapping "*.log" and "!keep.log" flips the verdict.
// Matching is case-sensitive, a backslash does not separate folders, and "?" takes one whole
// character, including the two-byte "é".
TEST(IgnoreMatch, PathsAgainstRuleSets) {
  struct Case {
    const char* text;
    const char* path;
    bool ignored;
  } cases[] = {
      {"build", "build", true},
      {"build", "build/", true},
      {"build", "src/build", true},
      {"build", "src/build/x.o", true},
      {"build", "rebuild", false},
      {"build", "builds", false},
      {"build/", "build/", true},
      {"build/", "src/build/x.o", true},
      {"build/", "build", false},
      {"/build", "build", true},
      {"/build", "build/x", true},
      {"/build", "src/build", false},
      {"docs/*.txt", "docs/a.txt", true},
      {"docs/*.txt", "docs/sub/a.txt", false},
      {"docs/*.txt", "x/docs/a.txt", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "c/a/b", false},
      {"*.log\n!keep.log", "keep.log", false},
      {"!keep.log\n*.log", "keep.log", true},
      {"*.log\n!keep.log", "other.log", true},
      {"Build", "build", false},
      {"build\\out", "build/out", false},
      {"/", "a", false},
      {"/", "a/b", false},
      {"[abc", "[abc", true},
      {"[abc", "a", false},
      {"file?.log", "file1.log", true},
      {"file?.log", "file/.log", false},
      {"file?.log", "fileé.log", true},
      {"temp[!a]", "tempb", true},
      {"temp[!a]", "tempa", false},
      {"x[a-c]", "xb", true},
      {"x[a-c]", "xd", false},
      {"logs/**", "logs/a/b", true},
      {"logs/**", "logs", false},
      {"**/cache", "cache", true},
      {"**/cache", "deep/er/cache/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rules::parse(c.text).is_ignored(c.path), c.ignored) << c.text << " / " << c.path;
  }
}

// A name may hold a line feed (POSIX allows any byte but "/" and NUL): "**" still spans it as any
// other character, as "*" and "?" do.
TEST(IgnoreMatch, NamesHoldingALineFeed) {
  // RE2's "." leaves out a line feed unless told otherwise, while "[^/]" includes it, so the "**"
  // rows depend on an option that the "*" and "?" rows do not need.
  struct Case {
    const char* text;
    const char* path;
    bool ignored;
  } cases[] = {
      {"logs/**", "logs/a\nb", true}, {"logs/**", "logs/x/a\nb/c", true}, {"**/cache", "x\ny/cache", true},
      {"a/**/b", "a/x\ny/b", true},   {"/**", "one\ntwo", true},          {"*.tmp", "a\nb.tmp", true},
      {"a?b", "a\nb", true},          {"logs/**", "other/a\nb", false},   {"**/cache", "x\ny/caches", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rules::parse(c.text).is_ignored(c.path), c.ignored) << c.text << " / " << c.path;
  }
}

TEST(IgnoreMatch, FolderSkipNeedsNoNegatedRule) {
  auto plain = Rules::parse("build/\n");
  EXPECT_TRUE(classify_path(plain, "build"));
  EXPECT_TRUE(classify_path(plain, "src/build"));
  EXPECT_FALSE(classify_path(plain, "src"));
  // The negated rule matches nothing here, yet its presence alone forbids skipping: a file inside
  // an ignored folder could be brought back by such a rule, so the folder must still be walked.
  auto negated = Rules::parse("build/\n!nothing\n");
  EXPECT_TRUE(negated.is_ignored("build/"));
  EXPECT_FALSE(classify_path(negated, "build"));
}

TEST(IgnoreMatch, HostileTextStaysLinear) {
  // A pattern that backtracking engines take exponential time over.
  std::string text = "(a*)*b\n" + std::string(2000, '*') + "x\n";
  auto rules = Rules::parse(text);
  // The path holds neither "b" nor "x", the letters the two lines end in, so both searches must
  // fail, the costly case for backtracking. No time is measured; a slow engine would show as a
  // hanging test.
  std::string path(20000, 'a');
  EXPECT_FALSE(rules.is_ignored(path));
}

TEST(IgnoreTranslation, ALongLineOfUnclosedBracketsIsReadOnce) {
  // Each "[" without a later "]" is a plain character; searching the rest of the line for each of them
  // would take minutes over a line this long.
  constexpr std::size_t kBrackets = std::size_t{1} << 21;
  // The "]" stands before the brackets, so it closes none of the 2097152 that follow, and each
  // must come out as "\[".
  std::string line = "]" + std::string(kBrackets, '[');
  auto text = translate_pattern(line);
  ASSERT_TRUE(text);
  std::string expected = "(?:^|/)\\]";
  for (std::size_t i = 0; i < kBrackets; ++i) expected += "\\[";
  EXPECT_EQ(*text, expected + "(?:/|$)");
}

// Each pass takes both outcomes: "src/x0.o" is ignored by "*.o", and "keep.o" is first ignored and
// then brought back.
TEST(IgnoreMatch, ConcurrentSearchesShareOneRuleSet) {
  auto rules = Rules::parse("*.o\n!keep.o\nbuild/\n");
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!rules.is_ignored("src/x" + std::to_string(i) + ".o")) ++wrong;
        if (rules.is_ignored("keep.o")) ++wrong;
      }
    });
  }
  // The threads hold references to the locals, so they must end before the count is read and the
  // locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace norvane::ignore
