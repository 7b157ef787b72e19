/*
 * Makes uniquely named files in a per-user temporary folder and removes them again. Write gets its
 * path from NewName, which calls Folder, so the folder's type, owner and mode are tested anew for
 * each file. Nothing is cached between calls; a failure comes back as an empty string or false.
 */
#include "NorvaneTempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HAL/FileManager.h"
#include "HAL/PlatformProcess.h"
#include "Misc/Guid.h"
#include "Misc/Paths.h"
#include "NorvaneLog.h"

namespace {

// The folder is the user's own: a real folder (not a link), owned by this user, with no access for
// anyone else. A folder of ours that others may enter is closed again; anything else is refused.
bool OwnedPrivateFolder(const std::string& Path) {
  struct stat Info {};
  if (::lstat(Path.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode) || Info.st_uid != ::getuid()) return false;
  // Mode 0755 leaves 055 under this mask and goes on to the chmod; 0700 leaves 0.
  if ((Info.st_mode & 077) == 0) return true;
  return ::chmod(Path.c_str(), 0700) == 0;
}

}  // namespace

FString FNorvaneTempFiles::Folder() {
  const FString Parent = FPlatformProcess::UserTempDir();
  IFileManager::Get().MakeDirectory(*Parent, true);
  // No separator is added here, so Parent has to end in one.
  const FString Own = FString::Printf(TEXT("%sNorvaneUnreal-%u"), *Parent, static_cast<uint32>(::getuid()));
  const std::string Path = Own.ToUtf8();
  // An existing folder is accepted here only because OwnedPrivateFolder judges it next.
  if (::mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST) {
    UE_LOG(LogNorvane, Error, TEXT("could not make the folder %s for Norvane's temporary files"), *Own);
    return FString();
  }
  if (!OwnedPrivateFolder(Path)) {
    UE_LOG(LogNorvane, Error, TEXT("%s is not a private folder of this user; Norvane will not put its files there"),
           *Own);
    return FString();
  }
  return Own;
}

bool FNorvaneTempFiles::NewName(const FString& Kind, const FString& Extension, FString& OutFilename) {
  const FString Own = Folder();
  if (Own.IsEmpty()) return false;
  OutFilename = FString::Printf(TEXT("%s/%s-%u-%s%s"), *Own, *Kind, FPlatformProcess::GetCurrentProcessId(),
                                *FGuid::NewGuid().ToString(), *Extension);
  return true;
}

bool FNorvaneTempFiles::Write(const FString& Kind, const FString& Text, FString& OutFilename) {
  FString Name;
  if (!NewName(Kind, TEXT(".txt"), Name)) return false;
  const std::string Path = Name.ToUtf8();
  // O_EXCL makes a name already taken, even by a link, an error; O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) return false;
  const std::string Bytes = Text.ToUtf8();
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    // A write may take only part: 10 of 25 bytes leaves 15 for the next round.
    Done += static_cast<std::size_t>(N);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  const bool bClosed = ::close(Fd) == 0;
  if (Done != Bytes.size() || !bClosed) {
    ::unlink(Path.c_str());
    return false;
  }
  OutFilename = Name;
  return true;
}

void FNorvaneTempFiles::Remove(const FString& Filename) {
  if (!Filename.IsEmpty()) IFileManager::Get().Delete(*Filename, false, true, true);
}
