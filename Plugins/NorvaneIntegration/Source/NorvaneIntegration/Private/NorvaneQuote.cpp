#include "NorvaneQuote.h"

FString NorvaneQuoteArgument(const FString& Text) {
  FString Out(TEXT("\""));
  int32 Backslashes = 0;
  for (TCHAR C : Text) {
    if (C == U'\\') {
      ++Backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote.
    const int32 Count = C == U'"' ? Backslashes * 2 + 1 : Backslashes;
    for (int32 I = 0; I < Count; ++I) Out.AppendChar(U'\\');
    Out.AppendChar(C);
    Backslashes = 0;
  }
  // The closing quote follows: backslashes before it are doubled.
  for (int32 I = 0; I < Backslashes * 2; ++I) Out.AppendChar(U'\\');
  Out.AppendChar(U'"');
  return Out;
}
