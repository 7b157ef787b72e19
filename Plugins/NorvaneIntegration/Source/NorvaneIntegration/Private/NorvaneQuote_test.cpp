// Quoting an argument is the exact inverse of how the editor's process launch splits argument text.
#include "NorvaneQuote.h"

#include <gtest/gtest.h>

#include <random>

#include "HAL/PlatformProcess.h"

namespace {

// A fixed list of awkward texts and a run of random ones each go through the quoting and then
// through the editor's splitter, and must come back unchanged.
TEST(Quote, EveryTextArrivesAsExactlyOneArgumentUnchanged) {
  std::vector<FString> texts = {
      TEXT(""),           TEXT("plain"),      TEXT("two words"),  TEXT("say \"hi\""), TEXT("C:\\Work\\"),
      TEXT("a\\\"b"),     TEXT("\\\\\"\\\\"), TEXT("\"--json\""), TEXT("tab\there"),  TEXT("M\u00f6nd \u2014"),
      TEXT("line\nbreak")};
  // And texts made at random of the characters that matter.
  std::mt19937 random(7);
  // With the generator's fixed seed, each run tries the same 500 texts, 0 to 11 characters long.
  const std::u32string alphabet = U"a \\\"\t-\u00e9";
  for (int i = 0; i < 500; ++i) {
    std::u32string text;
    for (int n = random() % 12; n > 0; --n) text += alphabet[random() % alphabet.size()];
    texts.push_back(FString(text));
  }
  for (const FString& text : texts) {
    // The text appears twice between plain arguments, so a quote left open would swallow its
    // neighbour and spoil the count of four.
    const FString line =
        TEXT("verb ") + NorvaneQuoteArgument(text) + TEXT(" ") + NorvaneQuoteArgument(text) + TEXT(" --json");
    const TArray<FString> args = SplitCommandLineArguments(line);
    ASSERT_EQ(args.Num(), 4) << line.ToUtf8();
    EXPECT_TRUE(args[1].Equals(text)) << line.ToUtf8();
    EXPECT_TRUE(args[2].Equals(text)) << line.ToUtf8();
  }
}

TEST(Quote, EscapesQuotesAndTheBackslashesBeforeThem) {
  EXPECT_EQ(NorvaneQuoteArgument(TEXT("C:\\Work\\Game")).ToUtf8(), "\"C:\\Work\\Game\"");
  EXPECT_EQ(NorvaneQuoteArgument(TEXT("C:\\Work\\")).ToUtf8(), "\"C:\\Work\\\\\"");
  // One backslash before a quote becomes 1 * 2 + 1 = 3.
  EXPECT_EQ(NorvaneQuoteArgument(TEXT("a\\\"b")).ToUtf8(), "\"a\\\\\\\"b\"");
}

}  // namespace
