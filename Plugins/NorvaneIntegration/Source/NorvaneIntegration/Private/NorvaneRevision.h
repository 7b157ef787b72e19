// One revision of a file, as the editor's history window, diff tools and "open revision" see it; its
// Get fetches the revision's contents with `norvane print`.
#pragma once

#include "CoreMinimal.h"
#include "Dom/JsonObject.h"
#include "ISourceControlRevision.h"

class FNorvaneRevision final : public ISourceControlRevision {
 public:
  FString Filename;
  FString WorkspacePath;
  FString ProjectOption;
  FString Hash;
  FString Revision;
  FString Description;
  FString UserName;
  FString ClientSpec;
  FString Action;
  FDateTime Date;
  int32 RevisionNumber = 0;
  int32 FileSize = 0;

  ~FNorvaneRevision() override = default;
  bool Get(FString& InOutFilename, EConcurrency::Type Concurrency = EConcurrency::Synchronous) const override;
  bool GetAnnotated(TArray<FAnnotationLine>& OutLines) const override { return false; }
  bool GetAnnotated(FString& InOutFilename) const override { return false; }
  const FString& GetFilename() const override { return Filename; }
  int32 GetRevisionNumber() const override { return RevisionNumber; }
  const FString& GetRevision() const override { return Revision; }
  const FString& GetDescription() const override { return Description; }
  const FString& GetUserName() const override { return UserName; }
  const FString& GetClientSpec() const override { return ClientSpec; }
  const FString& GetAction() const override { return Action; }
  TSharedPtr<ISourceControlRevision, ESPMode::ThreadSafe> GetBranchSource() const override { return nullptr; }
  const FDateTime& GetDate() const override { return Date; }
  int32 GetCheckInIdentifier() const override { return RevisionNumber; }
  int32 GetFileSize() const override { return FileSize; }

  // One revision of a `log` answer's entry.
  static TSharedRef<FNorvaneRevision, ESPMode::ThreadSafe> FromLogEntry(const FJsonObject& Entry);
  // "2026-06-03T14:05:09Z" or "2026-06-03 14:05:09"; false (Out unchanged) when unreadable.
  static bool ParseRevisionDate(const FString& Text, FDateTime& Out);
  // A number of the answer as a 32-bit value: truncated toward zero, clamped to the 32-bit range.
  static int32 ClampedInt32(double Value);
  // A content hash as the server writes it: exactly 64 hexadecimal digits.
  static bool IsContentHash(const FString& Hash);
};
