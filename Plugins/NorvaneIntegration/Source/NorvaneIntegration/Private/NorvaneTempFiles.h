// The plug-in's private folder for the files it hands to `norvane` (path lists, submit messages,
// fetched revisions): one folder per user, owner-only, checked to be the user's own real folder before
// each use, and a new file of its own for every run, created exclusively and never through a link.
#pragma once

#include "CoreMinimal.h"

class FNorvaneTempFiles {
 public:
  // The folder, made when missing; empty when it cannot be made or is not safe to use (a link, another
  // user's, or open to others and not ours to close).
  static FString Folder();
  // A new name in the folder, "<Kind>-<process id>-<unique id><Extension>", not created; false when the
  // folder is not usable.
  static bool NewName(const FString& Kind, const FString& Extension, FString& OutFilename);
  // Creates a new file of this kind holding Text as UTF-8 without a byte-order mark; false (and nothing
  // left behind) when the folder is not usable or the file cannot be made or written.
  static bool Write(const FString& Kind, const FString& Text, FString& OutFilename);
  // Removes a file made here, quietly; a missing file is no error.
  static void Remove(const FString& Filename);
};
