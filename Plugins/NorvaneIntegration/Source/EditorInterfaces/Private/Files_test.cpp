// The stand-in's paths, package names and files: the conversions the plug-in's path rules build on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Core/EditorHost.h"
#include "HAL/FileManager.h"
#include "Misc/FileHelper.h"
#include "Misc/PackageName.h"
#include "Misc/Paths.h"

namespace {

namespace fs = std::filesystem;

// Reads the raw bytes without FFileHelper, so the encoding checks don't depend on the decoder they
// are meant to test.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EditorPaths, FullNamesAndTheirParts) {
  // The base folder is shared state. Its two last folders are consumed by the two ".." parts
  // below, which leaves "/editor/"; setting it back to empty afterwards restores the fallback to
  // the current folder for other tests.
  EditorHost::SetBaseDir(TEXT("/editor/Binaries/Linux/"));
  EXPECT_EQ(FPaths::ConvertRelativePathToFull(TEXT("../../Game/Content\\A.uasset")).ToUtf8(),
            "/editor/Game/Content/A.uasset");
  EXPECT_EQ(FPaths::ConvertRelativePathToFull(TEXT("/work/./Proj/x/../Content/")).ToUtf8(), "/work/Proj/Content/");
  EditorHost::SetBaseDir(FString());

  FString folder(TEXT("C:\\Work\\Proj\\"));
  FPaths::NormalizeDirectoryName(folder);
  EXPECT_EQ(folder.ToUtf8(), "C:/Work/Proj");
  EXPECT_EQ(FPaths::Combine(TEXT("/a/"), TEXT("/b"), TEXT("c")).ToUtf8(), "/a/b/c");
  EXPECT_EQ(FPaths::GetExtension(TEXT("Maps/Arena.umap")).ToUtf8(), "umap");
  // The only dot belongs to the folder, so the result is empty even with the dot asked for.
  EXPECT_EQ(FPaths::GetExtension(TEXT("Maps.v2/Arena"), true).ToUtf8(), "");
  EXPECT_EQ(FPaths::GetBaseFilename(TEXT("Content/Maps/Arena.umap")).ToUtf8(), "Arena");
  EXPECT_EQ(FPaths::GetPath(TEXT("Content/Maps/Arena.umap")).ToUtf8(), "Content/Maps");
}

// The mount table outlives a test, so it is cleared before and after; leftover entries could match
// first.
TEST(EditorPaths, PackageNamesThroughTheMountTable) {
  EditorHost::ClearMountPoints();
  EditorHost::AddMountPoint(TEXT("/Game/"), TEXT("/work/Proj/Content"));
  FString file;
  EXPECT_EQ(FPackageName::ObjectPathToPackageName(TEXT("/Game/Maps/Arena.Arena")).ToUtf8(), "/Game/Maps/Arena");
  ASSERT_TRUE(FPackageName::TryConvertLongPackageNameToFilename(TEXT("/Game/Maps/Arena"), file,
                                                                FPackageName::GetMapPackageExtension()));
  EXPECT_EQ(file.ToUtf8(), "/work/Proj/Content/Maps/Arena.umap");
  // No mount covers this name, which must be reported as a failure instead of a guessed path.
  EXPECT_FALSE(FPackageName::TryConvertLongPackageNameToFilename(TEXT("/Engine/Basic"), file));
  EditorHost::ClearMountPoints();
}

TEST(EditorFiles, TextEncodingsAndTheReadOnlyRules) {
  // A writable array, because mkdtemp puts the generated name in place of the X characters.
  char pattern[] = "/tmp/norvane-files-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const FString list = FString::FromUtf8((root / "list.txt").string());
  ASSERT_TRUE(
      FFileHelper::SaveStringToFile(TEXT("//M\u00f6nd\n"), *list, FFileHelper::EEncodingOptions::ForceUTF8WithoutBOM));
  EXPECT_EQ(bytes_of(list.ToUtf8()), "//M\xc3\xb6nd\n");
  // Without a forced encoding, text that is not ASCII is written as UTF-16 with its mark, and read back.
  ASSERT_TRUE(FFileHelper::SaveStringToFile(TEXT("\u00f6"), *list));
  // The length is given because the text ends in a zero byte, at which a plain literal would be
  // cut.
  EXPECT_EQ(bytes_of(list.ToUtf8()), std::string("\xff\xfe\xf6\x00", 4));
  FString back;
  ASSERT_TRUE(FFileHelper::LoadFileToString(back, *list));
  EXPECT_TRUE(back.Equals(TEXT("\u00f6")));

  // Leaves no write bit at all, which is what IsReadOnly looks for.
  fs::permissions(list.ToUtf8(), fs::perms::owner_read);
  IFileManager& files = IFileManager::Get();
  EXPECT_TRUE(files.IsReadOnly(*list));
  EXPECT_FALSE(files.Delete(*list));
  // The third argument, EvenReadOnly, lifts the refusal seen in the line above.
  EXPECT_TRUE(files.Delete(*list, false, true));
  EXPECT_FALSE(files.FileExists(*list));
  EXPECT_TRUE(files.Delete(*list));         // a missing file is no error
  EXPECT_FALSE(files.Delete(*list, true));  // unless it must exist
  fs::remove_all(root);
}

}  // namespace
