// The stand-in's texts: the editor's maps and sets of texts ignore case, and its printf.
#include <gtest/gtest.h>

#include "CoreMinimal.h"

namespace {

TEST(EditorTexts, MapsAndSetsOfTextsIgnoreCase) {
  TMap<FString, int32> map;
  map.Add(TEXT("Content/Maps/Arena.umap"), 1);
  map.Add(TEXT("content/maps/ARENA.UMAP"), 2);  // the same key
  map.Add(TEXT("Content/Other.uasset"), 3);
  EXPECT_EQ(map.Num(), 2);
  EXPECT_EQ(map.FindRef(TEXT("CONTENT/MAPS/arena.umap")), 2);
  EXPECT_EQ(map.Remove(TEXT("content/other.UASSET")), 1);
  EXPECT_EQ(map.Num(), 1);
  EXPECT_EQ(map.FindRef(TEXT("Content/Maps/Arena.umap")), 2);  // still found after a removal

  TSet<FString> set{TEXT("Main"), TEXT("MAIN"), TEXT("Harbour")};
  EXPECT_EQ(set.Num(), 2);
  EXPECT_TRUE(set.Contains(TEXT("harbour")));
  // Case matters only where asked for.
  EXPECT_FALSE(FString(TEXT("Main")).Equals(TEXT("MAIN")));
  EXPECT_TRUE(FString(TEXT("Main")).Equals(TEXT("MAIN"), ESearchCase::IgnoreCase));
}

TEST(EditorTexts, PrintfFormatsLikeTheEditor) {
  EXPECT_EQ(FString::Printf(TEXT("%s r%d (%d bytes) %.2fs %lu %%"), TEXT("a\u00e9"), 7, -3, 1.256, 109ul).ToUtf8(),
            "a\xc3\xa9 r7 (-3 bytes) 1.26s 109 %");
  EXPECT_EQ(FCString::Atoi(TEXT("  +3x")), 3);
  EXPECT_EQ(FCString::Atoi(TEXT("x3")), 0);
  EXPECT_EQ(FString::FromUtf8("\xc3").ToUtf8(), "\xef\xbf\xbd");  // a lone lead byte
}

}  // namespace
