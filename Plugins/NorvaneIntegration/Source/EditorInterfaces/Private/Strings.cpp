// Texts: UTF-8 conversion, comparison without regard to case, the printf engine, names and
// localisable texts.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Core/Core.h"

namespace {

// Gives the text types their behaviour over UTF-32 data, where one element is one code point, so
// lengths and positions count characters and not bytes. Searching, prefix and suffix tests and
// replacing all rest on MatchAt, which compares in place and folds case one character at a time.
// UTF-8 appears only at the edges, in FromUtf8 and ToUtf8. FormatPrintf walks the wide format
// itself and hands single numeric directives to snprintf. FText adds a namespace and key to a
// display text and fills numbered placeholders.
bool SameIgnoringCase(TCHAR A, TCHAR B) {
  return A == B || FChar::ToLower(A) == FChar::ToLower(B);
}

bool MatchAt(const std::u32string& Text, std::size_t At, const std::u32string& Sub, ESearchCase::Type Case) {
  // Keeps the reads below in bounds. An empty Sub matches at any position up to the end.
  if (At + Sub.size() > Text.size()) return false;
  // The same characters compare equal in either case; only a difference needs a closer look.
  if (std::memcmp(Text.data() + At, Sub.data(), Sub.size() * sizeof(char32_t)) == 0) return true;
  if (Case == ESearchCase::CaseSensitive) return false;
  for (std::size_t I = 0; I < Sub.size(); ++I) {
    const bool Same =
        Case == ESearchCase::CaseSensitive ? Text[At + I] == Sub[I] : SameIgnoringCase(Text[At + I], Sub[I]);
    if (!Same) return false;
  }
  return true;
}

// Writes one code point in one to four bytes: the first carries the length mark, the others six
// bits each. For U+00E9 that is 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

}  // namespace

// Decodes without ever failing: each malformed sequence becomes one U+FFFD and reading goes on
// behind it.
FString FString::FromUtf8(std::string_view Bytes) {
  std::u32string Out;
  Out.reserve(Bytes.size());
  std::size_t I = 0;
  while (I < Bytes.size()) {
    const auto B0 = static_cast<unsigned char>(Bytes[I]);
    int Extra = 0;
    char32_t C = 0;
    // The smallest code point that needs this many bytes. C0 AF decodes to 0x2F, below 0x80, and
    // is refused as overlong.
    char32_t Min = 0;
    if (B0 < 0x80) {
      Out += B0;
      ++I;
      continue;
    } else if ((B0 & 0xE0) == 0xC0) {
      Extra = 1, C = B0 & 0x1F, Min = 0x80;
    } else if ((B0 & 0xF0) == 0xE0) {
      Extra = 2, C = B0 & 0x0F, Min = 0x800;
    } else if ((B0 & 0xF8) == 0xF0) {
      Extra = 3, C = B0 & 0x07, Min = 0x10000;
    } else {
      Out += U'\uFFFD';
      ++I;
      continue;
    }
    std::size_t J = 1;
    for (; J <= static_cast<std::size_t>(Extra) && I + J < Bytes.size(); ++J) {
      const auto B = static_cast<unsigned char>(Bytes[I + J]);
      // Stops at the first byte that is no continuation and leaves it for the next turn: E2 82 41
      // gives one U+FFFD and then the letter A.
      if ((B & 0xC0) != 0x80) break;
      C = (C << 6) | (B & 0x3F);
    }
    // Refuses sequences that are cut short, overlong, above the Unicode range or in the surrogate
    // range.
    if (J != static_cast<std::size_t>(Extra) + 1 || C < Min || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) {
      Out += U'\uFFFD';
      I += J;
      continue;
    }
    Out += C;
    I += J;
  }
  return FString(std::move(Out));
}

std::string FString::ToUtf8() const {
  std::string Out;
  Out.reserve(Data.size());
  for (char32_t C : Data) AppendUtf8(Out, C);
  return Out;
}

FString& FString::operator/=(const FString& Other) {
  // Adds a slash only between two non-empty parts when neither has one at the join. Slashes
  // already there are kept, even two.
  if (!Data.empty() && Data.back() != U'/' && !Other.Data.empty() && Other.Data.front() != U'/') Data += U'/';
  Data += Other.Data;
  return *this;
}

bool FString::Equals(const FString& Other, ESearchCase::Type Case) const {
  // Case folding maps one character to one, so texts of different length cannot be equal.
  return Data.size() == Other.Data.size() && MatchAt(Data, 0, Other.Data, Case);
}

// Orders by code point, and a text that is the start of another comes first: "ab" against "abc"
// gives -1.
int32 FString::Compare(const FString& Other, ESearchCase::Type Case) const {
  const std::size_t N = std::min(Data.size(), Other.Data.size());
  for (std::size_t I = 0; I < N; ++I) {
    TCHAR A = Data[I], B = Other.Data[I];
    if (Case == ESearchCase::IgnoreCase) A = FChar::ToLower(A), B = FChar::ToLower(B);
    if (A != B) return A < B ? -1 : 1;
  }
  if (Data.size() == Other.Data.size()) return 0;
  return Data.size() < Other.Data.size() ? -1 : 1;
}

bool FString::StartsWith(const FString& Prefix, ESearchCase::Type Case) const {
  return MatchAt(Data, 0, Prefix.Data, Case);
}

bool FString::EndsWith(const FString& Suffix, ESearchCase::Type Case) const {
  // The size test must come first, since the unsigned subtraction would wrap for a longer suffix.
  return Suffix.Data.size() <= Data.size() && MatchAt(Data, Data.size() - Suffix.Data.size(), Suffix.Data, Case);
}

// Gives the position of a match or -1. Searching from the end, StartPosition is where a match must
// end at the latest: in "a/b/c" a search for "/" from 3 starts at min(3 - 1, 4) = 2 and finds 1.
int32 FString::Find(const FString& Sub, ESearchCase::Type Case, ESearchDir::Type Dir, int32 StartPosition) const {
  if (Sub.Data.size() > Data.size()) return -1;
  const int32 Last = Len() - Sub.Len();
  if (Dir == ESearchDir::FromStart) {
    for (int32 I = std::max(StartPosition, 0); I <= Last; ++I)
      if (MatchAt(Data, I, Sub.Data, Case)) return I;
  } else {
    for (int32 I = StartPosition < 0 ? Last : std::min(StartPosition - Sub.Len(), Last); I >= 0; --I)
      if (MatchAt(Data, I, Sub.Data, Case)) return I;
  }
  return -1;
}

bool FString::FindChar(TCHAR C, int32& Index) const {
  const auto At = Data.find(C);
  Index = At == std::u32string::npos ? -1 : static_cast<int32>(At);
  return Index != -1;
}

bool FString::FindLastChar(TCHAR C, int32& Index) const {
  const auto At = Data.rfind(C);
  Index = At == std::u32string::npos ? -1 : static_cast<int32>(At);
  return Index != -1;
}

bool FString::Split(const FString& Delim, FString* LeftOut, FString* RightOut, ESearchCase::Type Case,
                    ESearchDir::Type Dir) const {
  const int32 At = Find(Delim, Case, Dir);
  // Without the delimiter both outputs are left as they were.
  if (At == -1) return false;
  if (LeftOut) *LeftOut = Left(At);
  if (RightOut) *RightOut = RightChop(At + Delim.Len());
  return true;
}

FString FString::Mid(int32 Start, int32 Count) const {
  Start = std::clamp(Start, 0, Len());
  // Added in 64 bits, so a Count of the largest int32, meaning the rest, does not overflow. Mid(3,
  // that) of "hello" is "lo".
  const int64 End = std::min<int64>(static_cast<int64>(Start) + std::max(Count, 0), Len());
  return FString(Data.substr(Start, End - Start));
}

bool FString::RemoveFromStart(const FString& Prefix, ESearchCase::Type Case) {
  // An empty prefix gives false, so true means that something was really removed.
  if (Prefix.IsEmpty() || !StartsWith(Prefix, Case)) return false;
  Data.erase(0, Prefix.Data.size());
  return true;
}

bool FString::RemoveFromEnd(const FString& Suffix, ESearchCase::Type Case) {
  if (Suffix.IsEmpty() || !EndsWith(Suffix, Case)) return false;
  Data.erase(Data.size() - Suffix.Data.size());
  return true;
}

FString FString::TrimStart() const {
  std::size_t I = 0;
  while (I < Data.size() && FChar::IsWhitespace(Data[I])) ++I;
  return FString(Data.substr(I));
}

FString FString::TrimEnd() const {
  std::size_t N = Data.size();
  while (N > 0 && FChar::IsWhitespace(Data[N - 1])) --N;
  return FString(Data.substr(0, N));
}

FString FString::ToUpper() const {
  FString Out = *this;
  for (TCHAR& C : Out.Data) C = FChar::ToUpper(C);
  return Out;
}

FString FString::ToLower() const {
  FString Out = *this;
  for (TCHAR& C : Out.Data) C = FChar::ToLower(C);
  return Out;
}

FString FString::Replace(const TCHAR* From, const TCHAR* To, ESearchCase::Type Case) const {
  FString Out = *this;
  Out.ReplaceInline(From, To, Case);
  return Out;
}

// Goes from left to right and does not search the inserted text again: replacing "aa" by "a" in
// "aaa" gives "aa" and a count of 1.
int32 FString::ReplaceInline(const TCHAR* From, const TCHAR* To, ESearchCase::Type Case) {
  // Copied first, so either pointer may lead into this text.
  const std::u32string F(From), T(To);
  // An empty search text would match everywhere without moving on.
  if (F.empty()) return 0;
  std::u32string Out;
  int32 Count = 0;
  std::size_t I = 0;
  while (I < Data.size()) {
    if (MatchAt(Data, I, F, Case)) {
      Out += T;
      I += F.size();
      ++Count;
    } else {
      Out += Data[I++];
    }
  }
  Data = std::move(Out);
  return Count;
}

// Replaces what Out held. "a,,b" split at "," gives three pieces, or two with bCullEmpty. An empty
// delimiter leaves the text in one piece, and an empty text gives one empty piece unless culled.
int32 FString::ParseIntoArray(TArray<FString>& Out, const TCHAR* Delim, bool bCullEmpty) const {
  Out.Reset();
  const std::u32string D(Delim);
  std::size_t Start = 0;
  while (true) {
    const std::size_t At = D.empty() ? std::u32string::npos : Data.find(D, Start);
    const std::u32string Piece = Data.substr(Start, At == std::u32string::npos ? std::u32string::npos : At - Start);
    if (!bCullEmpty || !Piece.empty()) Out.Add(FString(Piece));
    if (At == std::u32string::npos) break;
    Start = At + D.size();
  }
  return Out.Num();
}

FString FString::Join(const TArray<FString>& Parts, const TCHAR* Separator) {
  FString Out;
  for (int32 I = 0; I < Parts.Num(); ++I) {
    if (I) Out += Separator;
    Out += Parts[I];
  }
  return Out;
}

FString FString::SanitizeFloat(double Value) {
  // Six decimals at first, then zeros are cut but one is left after the point: 2.5 stays "2.5" and
  // 3 becomes "3.0".
  FString Out = Printf(TEXT("%f"), Value);
  while (Out.EndsWith(TEXT("0")) && !Out.EndsWith(TEXT(".0"))) Out.LeftChopInline(1);
  return Out;
}

// An FNV-1a style hash over whole characters. Folding to lower case makes texts that differ only
// in case hash alike, as a table with keys compared that way needs.
uint32 GetTypeHash(const FString& Text) {
  uint32 Hash = 2166136261u;
  for (TCHAR C : Text.Std()) Hash = (Hash ^ static_cast<uint32>(FChar::ToLower(C))) * 16777619u;
  return Hash;
}

// Formats from arguments that carry their own kind, so a directive that does not fit its argument
// cannot misread memory. Length letters such as l or I64 are skipped, as integers are passed on as
// 64 bits.
FString FormatPrintf(const TCHAR* Format, const FPrintfArg* Args, int32 Count) {
  std::u32string Out;
  int32 Next = 0;
  auto Take = [&]() -> const FPrintfArg* { return Next < Count ? &Args[Next++] : nullptr; };
  for (const TCHAR* P = Format; *P; ++P) {
    if (*P != U'%') {
      Out += *P;
      continue;
    }
    ++P;
    if (*P == U'%') {
      Out += U'%';
      continue;
    }
    // Rebuilt in narrow characters, because snprintf gets the flags, width and precision in this
    // form.
    std::string Directive = "%";
    while (*P == U'-' || *P == U'+' || *P == U' ' || *P == U'0' || *P == U'#') Directive += static_cast<char>(*P++);
    while (FChar::IsDigit(*P)) Directive += static_cast<char>(*P++);
    int Precision = -1;
    if (*P == U'.') {
      Directive += static_cast<char>(*P++);
      Precision = 0;
      while (FChar::IsDigit(*P)) {
        Precision = Precision * 10 + (*P - U'0');
        Directive += static_cast<char>(*P++);
      }
    }
    while (*P == U'l' || *P == U'h' || *P == U'z' || *P == U'j' || *P == U'I' || *P == U'6' || *P == U'4') ++P;
    const TCHAR Conv = *P;
    // A format that ends inside a directive stops here, and the unfinished part is not written.
    if (!Conv) break;
    const FPrintfArg* A = Take();
    // Room for the longest plain %f of a double, a little over 300 characters. Longer results from
    // a large width or precision are cut by snprintf.
    char Buffer[512];
    if (!A) {
      // Too few arguments leave a visible mark instead of reading past the array.
      Out += U"<missing>";
      continue;
    }
    switch (Conv) {
      case U's':
      case U'S': {
        FString Text = A->Kind == FPrintfArg::EKind::String   ? FString(A->Str ? A->Str : U"(null)")
                       : A->Kind == FPrintfArg::EKind::Narrow ? FString::FromUtf8(A->Narrow ? A->Narrow : "(null)")
                                                              : FString(U"<not a text>");
        // Done on the wide text, so no character is cut in half. "%-8.3s" with "abcdef" keeps
        // "abc" and adds five spaces.
        if (Precision >= 0) Text.LeftInline(Precision);
        // Width and the '-' flag count whole characters.
        int Width = 0;
        bool LeftAlign = false;
        for (char C : Directive.substr(1)) {
          if (C == '-')
            LeftAlign = true;
          else if (C == '.')
            break;
          else if (C >= '0' && C <= '9')
            Width = Width * 10 + (C - '0');
        }
        std::u32string Pad(std::max(0, Width - Text.Len()), U' ');
        Out += LeftAlign ? Text.Std() + Pad : Pad + Text.Std();
        break;
      }
      case U'c':
        Out += static_cast<char32_t>(A->S);
        break;
      case U'd':
      case U'i':
        // The "ll" is added here to match the 64-bit argument; a floating-point argument loses its
        // fraction.
        std::snprintf(Buffer, sizeof Buffer, (Directive + "lld").c_str(),
                      static_cast<long long>(A->Kind == FPrintfArg::EKind::Double ? static_cast<int64>(A->D) : A->S));
        Out += FString::FromUtf8(Buffer).Std();
        break;
      case U'u':
      case U'x':
      case U'X':
      case U'o':
        // A signed argument is taken as its 64-bit pattern, so an S of -1 prints under %x as
        // sixteen f digits.
        std::snprintf(
            Buffer, sizeof Buffer, (Directive + "ll" + static_cast<char>(Conv)).c_str(),
            static_cast<unsigned long long>(A->Kind == FPrintfArg::EKind::Signed ? static_cast<uint64>(A->S) : A->U));
        Out += FString::FromUtf8(Buffer).Std();
        break;
      case U'f':
      case U'F':
      case U'e':
      case U'E':
      case U'g':
      case U'G': {
        // Integer arguments are converted, so a whole number can be given to %f.
        const double D = A->Kind == FPrintfArg::EKind::Double     ? A->D
                         : A->Kind == FPrintfArg::EKind::Unsigned ? static_cast<double>(A->U)
                                                                  : static_cast<double>(A->S);
        std::snprintf(Buffer, sizeof Buffer, (Directive + static_cast<char>(Conv)).c_str(), D);
        Out += FString::FromUtf8(Buffer).Std();
        break;
      }
      case U'p':
        std::snprintf(Buffer, sizeof Buffer, "%p", A->Ptr);
        Out += FString::FromUtf8(Buffer).Std();
        break;
      default:
        // An unknown conversion is written out as it stands, but it has already used up an
        // argument.
        Out += U'%';
        Out += Conv;
    }
  }
  return FString(std::move(Out));
}

int32 FCString::Atoi(const TCHAR* Text) {
  return static_cast<int32>(Atoi64(Text));
}

// Skips leading spaces, takes one optional sign and stops at the first character that is no digit:
// " -42abc" gives -42, and a text without digits gives 0.
int64 FCString::Atoi64(const TCHAR* Text) {
  const TCHAR* P = Text;
  while (*P && FChar::IsWhitespace(*P)) ++P;
  bool Negative = false;
  if (*P == U'+' || *P == U'-') Negative = *P++ == U'-';
  int64 Value = 0;
  while (FChar::IsDigit(*P)) Value = Value * 10 + (*P++ - U'0');
  return Negative ? -Value : Value;
}

// Reads the longest number at the start and ignores what follows; without one the result is 0.
double FCString::Atod(const TCHAR* Text) {
  return std::strtod(FString(Text).ToUtf8().c_str(), nullptr);
}

// The namespace and key stay unset, so only the display text is filled.
FText FText::FromString(const FString& Text) {
  FText Out;
  Out.Display = Text;
  return Out;
}

// Plain digits without grouping: 1234567 becomes "1234567".
FText FText::AsNumber(int64 Value) {
  return FromString(FString::Printf(TEXT("%lld"), Value));
}

FText FText::AsLocalizable(const FString& Namespace, const FString& Key, const FString& Source) {
  FText Out;
  Out.Display = Source;
  Out.Namespace = Namespace;
  Out.Key = Key;
  return Out;
}

// One shared object made at first use, so the reference stays valid for the callers that keep it.
const FText& FText::GetEmpty() {
  static const FText Empty;
  return Empty;
}

// Replaces {0}, {1} and so on by the arguments' texts: "{0} of {1}" with 3 and 7 gives "3 of 7".
// Braces that are empty, hold anything but digits or name an argument that was not given stay as
// written.
FText FText::Format(const FText& Pattern, const TArray<FFormatArgumentValue>& Arguments) {
  const std::u32string& P = Pattern.Display.Std();
  std::u32string Out;
  for (std::size_t I = 0; I < P.size(); ++I) {
    if (P[I] == U'{') {
      const std::size_t Close = P.find(U'}', I);
      if (Close != std::u32string::npos && Close > I + 1) {
        bool Digits = true;
        int Index = 0;
        for (std::size_t J = I + 1; J < Close; ++J) {
          if (!FChar::IsDigit(P[J]))
            Digits = false;
          else
            Index = Index * 10 + (P[J] - U'0');
        }
        if (Digits && Index < Arguments.Num()) {
          Out += Arguments[Index].Text.ToString().Std();
          // Jumps behind the placeholder. The inserted text went straight to Out, so braces inside
          // an argument are not expanded.
          I = Close;
          continue;
        }
      }
    }
    Out += P[I];
  }
  // Starts from the pattern so that the result keeps its namespace and key.
  FText Result = Pattern;
  Result.Display = FString(std::move(Out));
  return Result;
}

FDelegateHandle FDelegateHandle::NewHandle() {
  // Atomic, so handles made on several threads at once still differ. Counting starts at 1, which
  // leaves 0 out of the ids handed out.
  static std::atomic<uint64> Next{1};
  FDelegateHandle Handle;
  Handle.Id = Next.fetch_add(1);
  return Handle;
}
