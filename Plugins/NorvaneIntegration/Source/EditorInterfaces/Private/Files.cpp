// Files, paths and package names with the editor's mount table.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "HostState.h"

namespace fs = std::filesystem;

namespace {

// Turns editor text into a file system path by way of UTF-8, so a name outside ASCII reaches the
// disk as its UTF-8 bytes.
fs::path PathOf(const TCHAR* Name) {
  return fs::path(FString(Name).ToUtf8());
}

// Reads in binary mode so that byte order marks and line ends arrive unchanged for the caller to
// interpret. An empty file is a success that leaves Out empty; a file that can't be opened leaves
// Out alone.
bool ReadAll(const TCHAR* Filename, std::string& Out) {
  std::ifstream In(PathOf(Filename), std::ios::binary);
  if (!In) return false;
  Out.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

// Replaces the whole content: trunc empties an existing file as soon as it opens, before the new
// bytes are written.
bool WriteAll(const TCHAR* Filename, std::string_view Bytes) {
  std::ofstream Out(PathOf(Filename), std::ios::binary | std::ios::trunc);
  if (!Out) return false;
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // Closing flushes what is still buffered, so a late write error such as a full disk shows up
  // only after this; the result has to be read afterwards.
  Out.close();
  return !Out.fail();
}

// Encodes as little-endian UTF-16, low byte first, with the byte order mark in front if bMark is
// set.
std::string Utf16Le(const FString& Text, bool bMark) {
  std::string Out;
  if (bMark) Out += "\xFF\xFE";
  auto Unit = [&](uint32 U) {
    Out += static_cast<char>(U & 0xFF);
    Out += static_cast<char>(U >> 8);
  };
  for (char32_t C : Text.Std()) {
    if (C >= 0x10000) {
      // A character above U+FFFF doesn't fit one unit and is split into two. For U+1F600 the
      // offset is 0xF600: its upper bits give 0xD83D and its lower ten bits 0xDE00.
      Unit(0xD800 + ((C - 0x10000) >> 10));
      Unit(0xDC00 + ((C - 0x10000) & 0x3FF));
    } else {
      Unit(C);
    }
  }
  return Out;
}

// Decodes UTF-16 whose byte order mark the caller has already removed. Bytes are taken in pairs,
// so an odd last byte is dropped, and a surrogate without its partner is kept as it is.
FString FromUtf16(std::string_view Bytes, bool bBigEndian) {
  std::u32string Out;
  for (std::size_t I = 0; I + 1 < Bytes.size(); I += 2) {
    // Lo is the first byte of the pair in file order and Hi the second; for big-endian text the
    // first byte is therefore the one shifted up.
    const auto Lo = static_cast<unsigned char>(Bytes[I]), Hi = static_cast<unsigned char>(Bytes[I + 1]);
    char32_t U = bBigEndian ? (Lo << 8 | Hi) : (Hi << 8 | Lo);
    if (U >= 0xD800 && U <= 0xDBFF && I + 3 < Bytes.size()) {
      const auto Lo2 = static_cast<unsigned char>(Bytes[I + 2]), Hi2 = static_cast<unsigned char>(Bytes[I + 3]);
      const char32_t L = bBigEndian ? (Lo2 << 8 | Hi2) : (Hi2 << 8 | Lo2);
      if (L >= 0xDC00 && L <= 0xDFFF) {
        // Undoes the split made by Utf16Le: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The extra step of two skips the second unit, which would otherwise be decoded
        // again by itself.
        U = 0x10000 + ((U - 0xD800) << 10) + (L - 0xDC00);
        I += 2;
      }
    }
    Out += U;
  }
  return FString(std::move(Out));
}

// Lets callers append a name directly. An empty folder stays empty, since adding a slash would
// turn it into the root.
FString WithSlash(FString Folder) {
  if (!Folder.IsEmpty() && !Folder.EndsWith(TEXT("/"))) Folder += TEXT("/");
  return Folder;
}

// The error_code overload keeps a failing lookup, such as a deleted working folder, from throwing.
FString CurrentFolder() {
  std::error_code Error;
  return WithSlash(FString::FromUtf8(fs::current_path(Error).string()));
}

}  // namespace

// Picks the decoder by the leading byte order mark, which is cut off before decoding. Without a
// mark the bytes are taken as UTF-8, so a file saved with ForceAnsi that holds characters from
// 0x80 to 0xFF doesn't read back as the same text.
bool FFileHelper::LoadFileToString(FString& Result, const TCHAR* Filename) {
  std::string Bytes;
  if (!ReadAll(Filename, Bytes)) return false;
  std::string_view V(Bytes);
  if (V.starts_with("\xFF\xFE"))
    Result = FromUtf16(V.substr(2), false);
  else if (V.starts_with("\xFE\xFF"))
    Result = FromUtf16(V.substr(2), true);
  else
    Result = FString::FromUtf8(V.starts_with("\xEF\xBB\xBF") ? V.substr(3) : V);
  return true;
}

bool FFileHelper::LoadFileToArray(TArray<uint8>& Result, const TCHAR* Filename) {
  std::string Bytes;
  if (!ReadAll(Filename, Bytes)) return false;
  Result = TArray<uint8>(reinterpret_cast<const uint8*>(Bytes.data()), static_cast<int32>(Bytes.size()));
  return true;
}

bool FFileHelper::SaveStringToFile(const FString& Text, const TCHAR* Filename, EEncodingOptions Encoding, IFileManager*,
                                   uint32) {
  // Only AutoDetect uses this: plain ASCII is written without a mark, while a single character
  // from 0x80 up switches the whole file to UTF-16.
  bool bAscii = true;
  for (char32_t C : Text.Std()) bAscii = bAscii && C < 0x80;
  switch (Encoding) {
    case EEncodingOptions::ForceUTF8WithoutBOM:
      return WriteAll(Filename, Text.ToUtf8());
    case EEncodingOptions::ForceUTF8:
      return WriteAll(Filename, "\xEF\xBB\xBF" + Text.ToUtf8());
    case EEncodingOptions::ForceUnicode:
      return WriteAll(Filename, Utf16Le(Text, true));
    case EEncodingOptions::ForceAnsi: {
      std::string Out;
      // One byte per character, so code points below 0x100 keep their value and the rest become a
      // question mark; this form loses text.
      for (char32_t C : Text.Std()) Out += C < 0x100 ? static_cast<char>(C) : '?';
      return WriteAll(Filename, Out);
    }
    case EEncodingOptions::AutoDetect:
    default:
      return WriteAll(Filename, bAscii ? Text.ToUtf8() : Utf16Le(Text, true));
  }
}

bool FFileHelper::SaveArrayToFile(const TArray<uint8>& Bytes, const TCHAR* Filename) {
  return WriteAll(Filename, std::string_view(reinterpret_cast<const char*>(Bytes.GetData()), Bytes.Num()));
}

IFileManager& IFileManager::Get() {
  static IFileManager Manager;
  return Manager;
}

bool IFileManager::FileExists(const TCHAR* Filename) {
  struct stat St {};
  return ::stat(PathOf(Filename).c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool IFileManager::DirectoryExists(const TCHAR* Path) {
  struct stat St {};
  return ::stat(PathOf(Path).c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Read-only means that no write bit is set for owner, group or others, whoever is asking. A
// missing file counts as not read-only.
bool IFileManager::IsReadOnly(const TCHAR* Filename) {
  struct stat St {};
  return ::stat(PathOf(Filename).c_str(), &St) == 0 && (St.st_mode & 0222) == 0;
}

// A missing file is a success unless RequireExists is set. The read-only test has to be explicit,
// because unlink goes by the permissions of the folder and would remove a write-protected file.
// Folders fail the FileExists test and are never removed here.
bool IFileManager::Delete(const TCHAR* Filename, bool RequireExists, bool EvenReadOnly, bool) {
  if (!FileExists(Filename)) return !RequireExists;
  if (IsReadOnly(Filename) && !EvenReadOnly) return false;
  return ::unlink(PathOf(Filename).c_str()) == 0;
}

// Dest comes before Src. All refusals are decided before the disk is touched, because rename
// silently replaces an existing file.
bool IFileManager::Move(const TCHAR* Dest, const TCHAR* Src, bool Replace, bool EvenIfReadOnly, bool, bool) {
  if (!FileExists(Src)) return false;
  if (FileExists(Dest)) {
    if (!Replace) return false;
    if (IsReadOnly(Dest) && !EvenIfReadOnly) return false;
  }
  std::error_code Error;
  // The outcome is not checked here: if the folder couldn't be made, the rename below fails and
  // sets Error itself.
  fs::create_directories(PathOf(Dest).parent_path(), Error);
  fs::rename(PathOf(Src), PathOf(Dest), Error);
  if (!Error) return true;
  // Across file systems: copy, then remove the source.
  fs::copy_file(PathOf(Src), PathOf(Dest), fs::copy_options::overwrite_existing, Error);
  // If the copy works but the source can't be removed, the result is false although Dest already
  // holds the new content.
  return !Error && ::unlink(PathOf(Src).c_str()) == 0;
}

bool IFileManager::Copy(const TCHAR* Dest, const TCHAR* Src) {
  std::error_code Error;
  fs::copy_file(PathOf(Src), PathOf(Dest), fs::copy_options::overwrite_existing, Error);
  return !Error;
}

// Without Tree the parent must already exist. The answer comes from looking at the disk
// afterwards, so a folder that was there before counts as success.
bool IFileManager::MakeDirectory(const TCHAR* Path, bool Tree) {
  std::error_code Error;
  if (Tree)
    fs::create_directories(PathOf(Path), Error);
  else
    fs::create_directory(PathOf(Path), Error);
  return DirectoryExists(Path);
}

int64 IFileManager::FileSize(const TCHAR* Filename) {
  struct stat St {};
  return ::stat(PathOf(Filename).c_str(), &St) == 0 ? St.st_size : -1;
}

// The state lock is held while the text is built, so callers must not hold it: the mutex is not
// recursive.
FString FPaths::ProjectDir() {
  auto& S = EditorHost::Detail::State();
  std::lock_guard Lock(S.Mutex);
  return S.ProjectDir.IsEmpty() ? CurrentFolder() : WithSlash(S.ProjectDir);
}

FString FPaths::ProjectSavedDir() {
  return ProjectDir() + TEXT("Saved/");
}

FString FPaths::DiffDir() {
  return ProjectSavedDir() + TEXT("Diff/");
}

// A leading slash of either kind or a colon in second place, as in C:/Work, makes a path absolute.
bool FPaths::IsRelative(const FString& Path) {
  return !(Path.StartsWith(TEXT("/")) || Path.StartsWith(TEXT("\\")) || (Path.Len() >= 2 && Path[1] == U':'));
}

void FPaths::NormalizeFilename(FString& Path) {
  Path.ReplaceInline(TEXT("\\"), TEXT("/"));
}

// Strips trailing slashes but keeps a path that is only a root: "/" is stopped by the length test
// and "C:/" by the test for a drive.
void FPaths::NormalizeDirectoryName(FString& Path) {
  NormalizeFilename(Path);
  while (Path.Len() > 1 && Path.EndsWith(TEXT("/")) && !(Path.Len() == 3 && Path[1] == U':')) Path.LeftChopInline(1);
}

// Resolves "." and ".." by text alone, without asking the disk about links. Repeated slashes
// vanish because empty parts are culled. Path is written only at the end, so a false result leaves
// it unchanged.
bool FPaths::CollapseRelativeDirectories(FString& Path) {
  const bool bTrailing = Path.EndsWith(TEXT("/"));
  const bool bRooted = Path.StartsWith(TEXT("/"));
  TArray<FString> Parts, Out;
  Path.ParseIntoArray(Parts, TEXT("/"), true);
  for (const FString& P : Parts) {
    if (P.Equals(TEXT("."))) continue;
    if (P.Equals(TEXT(".."))) {
      // Nothing is left to step out of. Above the root that is a failure; in a relative path the
      // ".." is kept, so "a/../../b" becomes "../b".
      if (Out.IsEmpty() || Out.Last().Equals(TEXT(".."))) {
        if (bRooted) return false;
        Out.Add(P);
      } else {
        Out.Pop();
      }
      continue;
    }
    Out.Add(P);
  }
  Path = (bRooted ? FString(TEXT("/")) : FString()) + FString::Join(Out, TEXT("/"));
  if (bTrailing && !Path.EndsWith(TEXT("/"))) Path += TEXT("/");
  return true;
}

FString FPaths::ConvertRelativePathToFull(const FString& Path) {
  FString Base;
  {
    auto& S = EditorHost::Detail::State();
    std::lock_guard Lock(S.Mutex);
    // Copied in an inner scope so that the lock is released before the path work begins.
    Base = S.BaseDir;
  }
  return ConvertRelativePathToFull(Base.IsEmpty() ? CurrentFolder() : WithSlash(Base), Path);
}

FString FPaths::ConvertRelativePathToFull(const FString& BasePath, const FString& Path) {
  FString Full = Path;
  NormalizeFilename(Full);
  if (IsRelative(Full)) {
    FString Base = BasePath;
    NormalizeFilename(Base);
    Full = WithSlash(Base) + Full;
  }
  // The result is ignored: a path that climbs above the root comes back normalized but not
  // collapsed.
  CollapseRelativeDirectories(Full);
  return Full;
}

FString FPaths::GetCleanFilename(const FString& Path) {
  int32 Slash = -1, Back = -1;
  Path.FindLastChar(U'/', Slash);
  Path.FindLastChar(U'\\', Back);
  // With no slash of either kind both indexes stay -1, so the chop starts at 0 and the whole text
  // is returned.
  return Path.RightChop(std::max(Slash, Back) + 1);
}

FString FPaths::GetExtension(const FString& Path, bool bIncludeDot) {
  // Searching only the last part keeps a dot in a folder name from counting: "Maps.v2/Arena" has
  // no extension.
  const FString Clean = GetCleanFilename(Path);
  int32 Dot = -1;
  if (!Clean.FindLastChar(U'.', Dot)) return FString();
  return Clean.RightChop(bIncludeDot ? Dot : Dot + 1);
}

FString FPaths::GetBaseFilename(const FString& Path, bool bRemovePath) {
  FString Out = bRemovePath ? GetCleanFilename(Path) : Path;
  const FString Ext = GetExtension(Path, true);
  if (!Ext.IsEmpty()) Out.LeftChopInline(Ext.Len());
  return Out;
}

FString FPaths::GetPath(const FString& Path) {
  int32 Slash = -1, Back = -1;
  Path.FindLastChar(U'/', Slash);
  Path.FindLastChar(U'\\', Back);
  const int32 At = std::max(Slash, Back);
  return At < 0 ? FString() : Path.Left(At);
}

bool FPaths::FileExists(const FString& Path) {
  return IFileManager::Get().FileExists(*Path);
}

bool FPaths::DirectoryExists(const FString& Path) {
  return IFileManager::Get().DirectoryExists(*Path);
}

// Tries new GUIDs until neither a file nor a folder has the name. It only returns the name and
// creates nothing.
FString FPaths::CreateTempFilename(const TCHAR* Path, const TCHAR* Prefix, const TCHAR* Extension) {
  while (true) {
    const FString Name = WithSlash(FString(Path)) + Prefix + FGuid::NewGuid().ToString() + Extension;
    if (!FileExists(Name) && !DirectoryExists(Name)) return Name;
  }
}

// Joins with exactly one slash where the two meet: "/a/" and "/b" give "/a/b", as do "/a" and "b".
// An empty side adds no slash.
void FPaths::Append(FString& Out, const FString& Part) {
  if (Part.IsEmpty()) return;
  if (Out.IsEmpty()) {
    Out = Part;
    return;
  }
  const bool bOutSlash = Out.EndsWith(TEXT("/")) || Out.EndsWith(TEXT("\\"));
  const bool bPartSlash = Part.StartsWith(TEXT("/")) || Part.StartsWith(TEXT("\\"));
  if (bOutSlash && bPartSlash)
    Out += Part.RightChop(1);
  else if (bOutSlash || bPartSlash)
    Out += Part;
  else
    Out += TEXT("/") + Part;
}

// Cuts at the first dot, so "/Game/Maps/Arena.Arena" becomes "/Game/Maps/Arena"; a name without a
// dot is returned whole.
FString FPackageName::ObjectPathToPackageName(const FString& ObjectPath) {
  int32 Dot = -1;
  return ObjectPath.FindChar(U'.', Dot) ? ObjectPath.Left(Dot) : ObjectPath;
}

bool FPackageName::TryConvertLongPackageNameToFilename(const FString& LongPackageName, FString& OutFilename,
                                                       const FString& Extension) {
  auto& S = EditorHost::Detail::State();
  std::lock_guard Lock(S.Mutex);
  // The first matching mount wins, so the order of the table matters when one key is the start of
  // another.
  for (const auto& Mount : S.Mounts) {
    if (LongPackageName.StartsWith(Mount.Key, ESearchCase::IgnoreCase)) {
      OutFilename = WithSlash(Mount.Value) + LongPackageName.RightChop(Mount.Key.Len()) + Extension;
      return true;
    }
  }
  return false;
}

bool FPackageName::TryConvertFilenameToLongPackageName(const FString& Filename, FString& OutPackageName) {
  // Must run before the lock is taken: it locks the same mutex itself and would deadlock
  // otherwise.
  const FString Full = FPaths::ConvertRelativePathToFull(Filename);
  auto& S = EditorHost::Detail::State();
  std::lock_guard Lock(S.Mutex);
  for (const auto& Mount : S.Mounts) {
    const FString Folder = WithSlash(Mount.Value);
    if (Full.StartsWith(Folder)) {
      // Mount.Key replaces the folder and its slash, so the key needs its own trailing slash, as
      // in "/Game/". Passing false keeps the subfolders and drops only the extension.
      OutPackageName = Mount.Key + FPaths::GetBaseFilename(Full.RightChop(Folder.Len()), false);
      return true;
    }
  }
  return false;
}

const FString& FPackageName::GetAssetPackageExtension() {
  static const FString Ext(TEXT(".uasset"));
  return Ext;
}

const FString& FPackageName::GetMapPackageExtension() {
  static const FString Ext(TEXT(".umap"));
  return Ext;
}
