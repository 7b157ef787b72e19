// The editor's core vocabulary as the plug-in uses it: fixed-size integers, the editor's character type
// and TEXT(), FString (whose == and hash ignore case, as the editor's do), containers, shared pointers,
// optional values, functions, FName, FText, delegates and the log. Our own stand-in, written from what
// the plug-in expects of the editor; the binary layout is not the editor's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// Maps editor-style names onto the standard library: text is a std::u32string, arrays and maps sit
// on std::vector and std::unordered_map, and shared pointers derive from std::shared_ptr.
// FString's case-blind == and its GetTypeHash are a pair that FName, TMap and TSet build on, so
// the two must keep agreeing. Printf packs typed arguments into tagged records for FormatPrintf,
// and UE_LOG reaches it once the category lets the line through. A multicast delegate copies its
// live bindings under a lock and calls them after releasing it.
#define EDITOR_API __attribute__((visibility("default")))

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
using UTF8CHAR = char8_t;
using ANSICHAR = char;
// One character of editor text: a whole Unicode code point.
using TCHAR = char32_t;

#define NORVANE_TEXT_PASTE(x) U##x
// The extra step lets a macro argument expand before U is pasted on. With LOCTEXT_NAMESPACE
// defined as "Menu", TEXT(LOCTEXT_NAMESPACE) gives U"Menu"; a single paste would give the unknown
// word ULOCTEXT_NAMESPACE.
#define TEXT(x) NORVANE_TEXT_PASTE(x)

namespace ESearchCase {
enum Type { CaseSensitive, IgnoreCase };
}
namespace ESearchDir {
enum Type { FromStart, FromEnd };
}

// Character tests by fixed ranges, independent of the process locale. Case mapping covers ASCII
// and Latin-1 letters; other characters come back unchanged.
struct FChar {
  static TCHAR ToLower(TCHAR C) {
    if (C >= U'A' && C <= U'Z') return C + 32;
    // Latin-1 capitals lie 32 below their small letters, so U+00C9 becomes U+00E9. U+00D7 is the
    // multiplication sign inside that range and must stay as it is.
    if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return C + 32;
    return C;
  }
  static TCHAR ToUpper(TCHAR C) {
    if (C >= U'a' && C <= U'z') return C - 32;
    // U+00F7 is the division sign, hence the exception. U+00DF and U+00FF lie outside the range
    // because their capitals are not 32 places lower.
    if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return C - 32;
    return C;
  }
  static bool IsWhitespace(TCHAR C) {
    return C == U' ' || C == U'\t' || C == U'\n' || C == U'\r' || C == U'\v' || C == U'\f' || C == 0xA0 ||
           C == 0x2028 || C == 0x2029 || C == 0x3000 || (C >= 0x2000 && C <= 0x200A);
  }
  static bool IsDigit(TCHAR C) { return C >= U'0' && C <= U'9'; }
};

// Declared early because FString names TArray<FString> in its signatures before the template is
// defined.
template <typename T>
class TArray;

// One argument of FString::Printf, taken by kind.
struct FPrintfArg {
  enum class EKind { Signed, Unsigned, Double, String, Narrow, Pointer } Kind;
  // Integers fill both S and U, whichever kind is set, so the same value can be read as signed or
  // unsigned.
  int64 S = 0;
  uint64 U = 0;
  double D = 0;
  // Borrowed, like Narrow and Ptr: the record owns no text, so what it points to must outlive the
  // formatting call.
  const TCHAR* Str = nullptr;
  const char* Narrow = nullptr;
  const void* Ptr = nullptr;
};

class FString;
EDITOR_API FString FormatPrintf(const TCHAR* Format, const FPrintfArg* Args, int32 Count);

// Holds one code point per element, so Len, indexes and counts are in characters, not bytes.
// Element access is unchecked; the cutting methods Left, Right and their Chop forms clamp their
// counts instead.
class EDITOR_API FString {
 public:
  using ElementType = TCHAR;

  FString() = default;
  // A null pointer gives an empty text, where std::u32string itself would not accept one.
  FString(const TCHAR* Text) : Data(Text ? Text : U"") {}
  // Takes exactly Count characters without looking for a terminator, so Text need not be
  // terminated and must have that many to read.
  FString(const TCHAR* Text, int32 Count) : Data(Text, Count) {}
  explicit FString(std::u32string Text) : Data(std::move(Text)) {}
  FString(int32 Count, const TCHAR* Text) : Data(Text, Count) {}

  // Text read from UTF-8 bytes; malformed sequences become U+FFFD.
  static FString FromUtf8(std::string_view Bytes);
  std::string ToUtf8() const;

  // The pointer is terminated and belongs to this text; changing or destroying the text can leave
  // it dangling.
  const TCHAR* operator*() const { return Data.c_str(); }
  int32 Len() const { return static_cast<int32>(Data.size()); }
  bool IsEmpty() const { return Data.empty(); }
  void Empty() { Data.clear(); }
  void Reset() { Data.clear(); }
  void Reserve(int32 N) { Data.reserve(N); }
  TCHAR& operator[](int32 I) { return Data[I]; }
  TCHAR operator[](int32 I) const { return Data[I]; }
  bool IsValidIndex(int32 I) const { return I >= 0 && I < Len(); }
  const std::u32string& Std() const { return Data; }
  std::u32string& Std() { return Data; }

  FString& operator+=(const FString& Other) {
    Data += Other.Data;
    return *this;
  }
  // Other must not be null here: it goes straight to std::u32string, without the check the
  // constructor makes.
  FString& operator+=(const TCHAR* Other) {
    Data += Other;
    return *this;
  }
  FString& operator+=(TCHAR C) {
    Data += C;
    return *this;
  }
  FString& Append(const FString& Other) { return *this += Other; }
  FString& Append(const TCHAR* Text, int32 Count) {
    Data.append(Text, Count);
    return *this;
  }
  FString& AppendChar(TCHAR C) { return *this += C; }
  FString& operator/=(const FString& Other);
  friend FString operator+(FString A, const FString& B) { return A += B; }
  friend FString operator+(FString A, const TCHAR* B) { return A += B; }
  friend FString operator+(const TCHAR* A, const FString& B) { return FString(A) += B; }
  friend FString operator/(FString A, const FString& B) { return A /= B; }

  // The editor's comparison of texts ignores case.
  friend bool operator==(const FString& A, const FString& B) { return A.Equals(B, ESearchCase::IgnoreCase); }
  // B becomes an FString first, so a null pointer compares as empty text.
  friend bool operator==(const FString& A, const TCHAR* B) { return A.Equals(FString(B), ESearchCase::IgnoreCase); }
  friend bool operator<(const FString& A, const FString& B) { return A.Compare(B, ESearchCase::IgnoreCase) < 0; }

  // Equals and Compare respect case unless told otherwise, while == and the searching methods
  // below ignore it by default. Use Equals where "Foo" and "foo" must differ.
  bool Equals(const FString& Other, ESearchCase::Type Case = ESearchCase::CaseSensitive) const;
  int32 Compare(const FString& Other, ESearchCase::Type Case = ESearchCase::CaseSensitive) const;
  bool StartsWith(const FString& Prefix, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
  bool EndsWith(const FString& Suffix, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
  int32 Find(const FString& Sub, ESearchCase::Type Case = ESearchCase::IgnoreCase,
             ESearchDir::Type Dir = ESearchDir::FromStart, int32 StartPosition = -1) const;
  bool Contains(const FString& Sub, ESearchCase::Type Case = ESearchCase::IgnoreCase) const {
    return Find(Sub, Case) != -1;
  }
  bool FindChar(TCHAR C, int32& Index) const;
  bool FindLastChar(TCHAR C, int32& Index) const;
  bool Split(const FString& Delim, FString* Left, FString* Right, ESearchCase::Type Case = ESearchCase::IgnoreCase,
             ESearchDir::Type Dir = ESearchDir::FromStart) const;

  // Count is clamped to 0..Len(), so "abc".Left(5) is "abc" and "abc".Left(-2) is empty.
  FString Left(int32 Count) const { return FString(Data.substr(0, std::clamp(Count, 0, Len()))); }
  // Drops characters from the end: "abcdef".LeftChop(2) is Left(4), "abcd". Chopping more than
  // there is passes a negative count, which Left turns into an empty text.
  FString LeftChop(int32 Count) const { return Left(Len() - Count); }
  // Keeps the last Count characters by dropping the rest from the front: "abcdef".Right(2) is
  // RightChop(4), "ef". Asking for more than Len() returns the whole text.
  FString Right(int32 Count) const { return RightChop(Len() - Count); }
  FString RightChop(int32 Count) const { return FString(Data.substr(std::clamp(Count, 0, Len()))); }
  FString Mid(int32 Start, int32 Count = INT32_MAX) const;
  void LeftInline(int32 Count) { *this = Left(Count); }
  void LeftChopInline(int32 Count) { *this = LeftChop(Count); }
  void RightChopInline(int32 Count) { *this = RightChop(Count); }
  void MidInline(int32 Start, int32 Count = INT32_MAX) { *this = Mid(Start, Count); }
  bool RemoveFromStart(const FString& Prefix, ESearchCase::Type Case = ESearchCase::IgnoreCase);
  bool RemoveFromEnd(const FString& Suffix, ESearchCase::Type Case = ESearchCase::IgnoreCase);
  // Index must be within 0..Len(), otherwise the string throws std::out_of_range; a Count reaching
  // past the end stops at the end.
  void RemoveAt(int32 Index, int32 Count = 1) { Data.erase(Index, Count); }
  // Index may equal Len(), which appends; beyond that the string throws std::out_of_range.
  void InsertAt(int32 Index, const FString& Text) { Data.insert(Index, Text.Data); }

  FString TrimStart() const;
  FString TrimEnd() const;
  FString TrimStartAndEnd() const { return TrimStart().TrimEnd(); }
  void TrimStartInline() { *this = TrimStart(); }
  void TrimEndInline() { *this = TrimEnd(); }
  void TrimStartAndEndInline() { *this = TrimStartAndEnd(); }
  FString ToUpper() const;
  FString ToLower() const;
  FString Replace(const TCHAR* From, const TCHAR* To, ESearchCase::Type Case = ESearchCase::IgnoreCase) const;
  int32 ReplaceInline(const TCHAR* From, const TCHAR* To, ESearchCase::Type Case = ESearchCase::IgnoreCase);
  FString ReplaceCharWithEscapedChar() const;
  // Pieces between separators; empty pieces are dropped when bCullEmpty.
  int32 ParseIntoArray(TArray<FString>& Out, const TCHAR* Delim, bool bCullEmpty = true) const;
  static FString Join(const TArray<FString>& Parts, const TCHAR* Separator);

  static FString FromInt(int32 Value) { return Printf(TEXT("%d"), Value); }
  static FString SanitizeFloat(double Value);
  static FString Chr(TCHAR C) { return FString(std::u32string(1, C)); }

  template <typename... Args>
  static FString Printf(const TCHAR* Format, Args&&... Values) {
    // The extra last element keeps the array from having size zero when there are no values. It is
    // not counted: Printf(TEXT("x")) packs one record and passes 0. The pointers taken from the
    // values stay good because the caller's arguments live until this call returns.
    const FPrintfArg Packed[] = {MakeArg(Values)..., FPrintfArg{FPrintfArg::EKind::Signed}};
    return FormatPrintf(Format, Packed, static_cast<int32>(sizeof...(Values)));
  }

  auto begin() { return Data.begin(); }
  auto end() { return Data.end(); }
  auto begin() const { return Data.begin(); }
  auto end() const { return Data.end(); }

 private:
  // Sorts a value into a kind at compile time. The order of the branches matters: texts are tested
  // before general pointers, and bool before the integers, since each is also one of the later
  // kinds.
  template <typename T>
  static FPrintfArg MakeArg(const T& Value) {
    using D = std::decay_t<T>;
    FPrintfArg A{FPrintfArg::EKind::Signed};
    // Both pointer forms are needed: a literal such as U"abc" deduces T as TCHAR[4], which decays
    // to TCHAR* without const.
    if constexpr (std::is_same_v<D, const TCHAR*> || std::is_same_v<D, TCHAR*>) {
      A.Kind = FPrintfArg::EKind::String;
      A.Str = Value;
    } else if constexpr (std::is_same_v<D, FString>) {
      A.Kind = FPrintfArg::EKind::String;
      // Points into the caller's text instead of copying it, so an FString can be passed with or
      // without the leading *.
      A.Str = *Value;
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      A.Kind = FPrintfArg::EKind::Narrow;
      A.Narrow = Value;
    } else if constexpr (std::is_same_v<D, bool>) {
      A.S = Value ? 1 : 0;
    } else if constexpr (std::is_enum_v<D>) {
      A.S = static_cast<int64>(Value);
    } else if constexpr (std::is_floating_point_v<D>) {
      A.Kind = FPrintfArg::EKind::Double;
      A.D = Value;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      A.S = Value;
      // Widening keeps the sign, so an int32 of -1 gives a U with all 64 bits set.
      A.U = static_cast<uint64>(Value);
    } else if constexpr (std::is_integral_v<D>) {
      // A single TCHAR arrives here too, because char32_t is an unsigned integral type; its code
      // point is the value.
      A.Kind = FPrintfArg::EKind::Unsigned;
      A.U = Value;
      A.S = static_cast<int64>(Value);
    } else if constexpr (std::is_pointer_v<D>) {
      A.Kind = FPrintfArg::EKind::Pointer;
      A.Ptr = Value;
    } else {
      // The condition depends on D, so it fails only when this branch is really chosen, for
      // instance for a std::string, and not whenever the header is read.
      static_assert(sizeof(D) == 0, "Printf takes numbers, TCHAR texts (use *Text) and pointers");
    }
    return A;
  }

  std::u32string Data;
};

EDITOR_API uint32 GetTypeHash(const FString& Text);  // ignores case, like ==
inline uint32 GetTypeHash(int32 V) {
  return static_cast<uint32>(V);
}
inline uint32 GetTypeHash(uint32 V) {
  return V;
}
// Folds the upper half into the lower, so that large values differing only above bit 31 do not all
// collide: 0x100000002 gives 2 ^ 1 = 3. Small non-negative values hash to themselves.
inline uint32 GetTypeHash(int64 V) {
  return static_cast<uint32>(V ^ (V >> 32));
}
inline uint32 GetTypeHash(uint64 V) {
  return static_cast<uint32>(V ^ (V >> 32));
}
// Hashes the address, not what is pointed at, so two equal texts held as const TCHAR* at different
// addresses hash differently. The shift drops the four lowest bits, which alignment tends to leave
// at zero: 0x1230 gives 0x123.
template <typename T>
uint32 GetTypeHash(T* P) {
  return static_cast<uint32>(reinterpret_cast<std::uintptr_t>(P) >> 4);
}
template <typename E>
requires std::is_enum_v<E> uint32 GetTypeHash(E V) {
  return static_cast<uint32>(V);
}

// The editor's C-string helpers.
struct EDITOR_API FCString {
  // Decimal: leading white space and a sign allowed, stops at the first other character; 0 without digits.
  static int32 Atoi(const TCHAR* Text);
  static int64 Atoi64(const TCHAR* Text);
  static double Atod(const TCHAR* Text);
  // Text must be non-null and terminated, as the length is found by scanning.
  static int32 Strlen(const TCHAR* Text) { return static_cast<int32>(std::u32string_view(Text).size()); }
};

// UTF-8 <-> editor text converters.
struct FTCHARToUTF8 {
  explicit FTCHARToUTF8(const TCHAR* Text) : Bytes(FString(Text).ToUtf8()) {}
  // Count is in characters while Length() is in bytes: one U+00E9 gives a Length() of 2.
  FTCHARToUTF8(const TCHAR* Text, int32 Count) : Bytes(FString(Text, Count).ToUtf8()) {}
  const char* Get() const { return Bytes.c_str(); }
  int32 Length() const { return static_cast<int32>(Bytes.size()); }
  std::string Bytes;
};
struct FUTF8ToTCHAR {
  // Null is read as empty text; the form with a Count has no such check.
  explicit FUTF8ToTCHAR(const char* Bytes) : Text(FString::FromUtf8(Bytes ? Bytes : "")) {}
  FUTF8ToTCHAR(const char* Bytes, int32 Count) : Text(FString::FromUtf8(std::string_view(Bytes, Count))) {}
  const TCHAR* Get() const { return *Text; }
  int32 Length() const { return Text.Len(); }
  FString Text;
};
// The converter is a temporary that dies at the end of the full expression. Pass the pointer
// straight to a call; to keep it longer, hold a named FTCHARToUTF8 instead. UTF8_TO_TCHAR follows
// the same rule.
#define TCHAR_TO_UTF8(Text) (FTCHARToUTF8(Text).Get())
#define UTF8_TO_TCHAR(Bytes) (FUTF8ToTCHAR(Bytes).Get())

// ---- containers ----

template <typename K, typename V>
struct TPair {
  K Key;
  V Value;
};
template <typename K, typename V>
using TTuple = TPair<K, V>;

// A std::vector with int32 indexes, where -1 means not found. Indexing is unchecked, and growing
// or removing can invalidate pointers, references and iterators into the array.
template <typename T>
class TArray {
 public:
  using ElementType = T;
  TArray() = default;
  TArray(std::initializer_list<T> Items) : Items(Items) {}
  TArray(const T* Data, int32 Count) : Items(Data, Data + Count) {}

  int32 Num() const { return static_cast<int32>(Items.size()); }
  bool IsEmpty() const { return Items.empty(); }
  bool IsValidIndex(int32 I) const { return I >= 0 && I < Num(); }
  T& operator[](int32 I) { return Items[I]; }
  const T& operator[](int32 I) const { return Items[I]; }
  T* GetData() { return Items.data(); }
  const T* GetData() const { return Items.data(); }
  // Counts back from the end: with 5 items Last() is index 4 and Last(1) is index 3. FromEnd must
  // be less than Num(), so the array must not be empty.
  T& Last(int32 FromEnd = 0) { return Items[Items.size() - 1 - FromEnd]; }
  const T& Last(int32 FromEnd = 0) const { return Items[Items.size() - 1 - FromEnd]; }
  T& Top() { return Last(); }

  int32 Add(const T& Item) {
    Items.push_back(Item);
    return Num() - 1;
  }
  int32 Add(T&& Item) {
    Items.push_back(std::move(Item));
    return Num() - 1;
  }
  template <typename... A>
  int32 Emplace(A&&... Args) {
    Items.emplace_back(std::forward<A>(Args)...);
    return Num() - 1;
  }
  // Returns the index of an equal item already present, or of the one just added. The search is
  // linear and uses ==, so with FString items adding "foo" after "Foo" returns the index of "Foo".
  int32 AddUnique(const T& Item) {
    const int32 I = Find(Item);
    return I != -1 ? I : Add(Item);
  }
  void Append(const TArray& Other) { Items.insert(Items.end(), Other.Items.begin(), Other.Items.end()); }
  void Append(const T* Data, int32 Count) { Items.insert(Items.end(), Data, Data + Count); }
  // Index may run from 0 to Num(), the latter appending; later items move up by one.
  void Insert(const T& Item, int32 Index) { Items.insert(Items.begin() + Index, Item); }
  void Reserve(int32 N) { Items.reserve(N); }
  // Clearing a vector keeps its capacity, so this does not give memory back; Slack can only raise
  // the capacity.
  void Empty(int32 Slack = 0) {
    Items.clear();
    if (Slack) Items.reserve(Slack);
  }
  void Reset() { Items.clear(); }
  void SetNum(int32 N) { Items.resize(N); }
  // In spite of the name, resize value-initialises the new items, so added numbers are zero.
  // AddUninitialized behaves the same.
  void SetNumUninitialized(int32 N) { Items.resize(N); }
  void AddUninitialized(int32 N) { Items.resize(Items.size() + N); }
  // Removes Index up to Index + Count - 1 and closes the gap in order: {a,b,c,d} with RemoveAt(1,
  // 2) leaves {a,d}. The whole range must lie inside the array.
  void RemoveAt(int32 Index, int32 Count = 1) { Items.erase(Items.begin() + Index, Items.begin() + Index + Count); }
  // The array must not be empty. The item is moved out before pop_back destroys its slot.
  T Pop() {
    T Item = std::move(Items.back());
    Items.pop_back();
    return Item;
  }
  // Removes each equal item, not just the first, and returns how many went; the others keep their
  // order.
  int32 Remove(const T& Item) {
    const auto Before = Items.size();
    Items.erase(std::remove(Items.begin(), Items.end(), Item), Items.end());
    return static_cast<int32>(Before - Items.size());
  }
  template <typename P>
  int32 RemoveAll(P Pred) {
    const auto Before = Items.size();
    Items.erase(std::remove_if(Items.begin(), Items.end(), Pred), Items.end());
    return static_cast<int32>(Before - Items.size());
  }
  int32 Find(const T& Item) const {
    for (int32 I = 0; I < Num(); ++I)
      if (Items[I] == Item) return I;
    return -1;
  }
  bool Contains(const T& Item) const { return Find(Item) != -1; }
  // Returns the first match as a pointer into the array, or null. It stays good only while the
  // array is not changed.
  template <typename P>
  const T* FindByPredicate(P Pred) const {
    for (const T& Item : Items)
      if (Pred(Item)) return &Item;
    return nullptr;
  }
  template <typename P>
  bool ContainsByPredicate(P Pred) const {
    return FindByPredicate(Pred) != nullptr;
  }
  template <typename P>
  TArray FilterByPredicate(P Pred) const {
    TArray Out;
    for (const T& Item : Items)
      if (Pred(Item)) Out.Add(Item);
    return Out;
  }
  // Orders by <, which ignores case for FString. Equal items may change places; StableSort keeps
  // them in order.
  void Sort() { std::sort(Items.begin(), Items.end()); }
  template <typename P>
  void Sort(P Pred) {
    std::sort(Items.begin(), Items.end(), Pred);
  }
  template <typename P>
  void StableSort(P Pred) {
    std::stable_sort(Items.begin(), Items.end(), Pred);
  }
  friend bool operator==(const TArray& A, const TArray& B) { return A.Items == B.Items; }

  auto begin() { return Items.begin(); }
  auto end() { return Items.end(); }
  auto begin() const { return Items.begin(); }
  auto end() const { return Items.end(); }
  std::vector<T>& Std() { return Items; }
  const std::vector<T>& Std() const { return Items; }

 private:
  std::vector<T> Items;
};

// Lets std::unordered_map hash keys through GetTypeHash. Overloads for class and enum types are
// found through the key's own namespace even when declared later, as FName's is; those for
// built-in types must stand above this point.
template <typename K>
struct TEditorKeyHash {
  std::size_t operator()(const K& Key) const { return GetTypeHash(Key); }
};

// A map that keeps its entries in the order they were added (as the editor's does while nothing is
// removed); keys hash and compare with GetTypeHash and ==, so FString keys ignore case.
template <typename K, typename V>
class TMap {
 public:
  using ElementType = TPair<K, V>;
  int32 Num() const { return static_cast<int32>(Entries.size()); }
  bool IsEmpty() const { return Entries.empty(); }
  // An existing key keeps its place and its first spelling and only gets the new value: Add("Foo",
  // 1) then Add("foo", 2) leaves one entry, "Foo" with 2. The returned reference is good until
  // entries are added or removed.
  V& Add(const K& Key, V Value) {
    if (V* Found = Find(Key)) {
      *Found = std::move(Value);
      return *Found;
    }
    // The size before the push is the position the new entry will take, so this has to come before
    // push_back.
    Index.emplace(Key, Entries.size());
    Entries.push_back({Key, std::move(Value)});
    return Entries.back().Value;
  }
  V& Add(const K& Key) { return Add(Key, V{}); }
  V& FindOrAdd(const K& Key) {
    if (V* Found = Find(Key)) return *Found;
    return Add(Key, V{});
  }
  // Adds a default value when the key is missing, so reading through [] can grow the map. Use Find
  // or FindRef for a pure lookup.
  V& operator[](const K& Key) { return FindOrAdd(Key); }
  V* Find(const K& Key) {
    auto It = Index.find(Key);
    return It == Index.end() ? nullptr : &Entries[It->second].Value;
  }
  const V* Find(const K& Key) const {
    auto It = Index.find(Key);
    return It == Index.end() ? nullptr : &Entries[It->second].Value;
  }
  // Returns a copy, or a default V when the key is absent; the two cases look alike if the stored
  // value is itself the default.
  V FindRef(const K& Key) const {
    const V* Found = Find(Key);
    return Found ? *Found : V{};
  }
  bool Contains(const K& Key) const { return Index.count(Key) != 0; }
  int32 Remove(const K& Key) {
    auto It = Index.find(Key);
    if (It == Index.end()) return 0;
    // Erasing moves each later entry down by one, which leaves their positions in Index out of
    // date until Reindex. Removal therefore takes time in proportion to the whole map.
    Entries.erase(Entries.begin() + It->second);
    Reindex();
    return 1;
  }
  bool RemoveAndCopyValue(const K& Key, V& Out) {
    V* Found = Find(Key);
    if (!Found) return false;
    // The value is moved out first because Remove destroys the entry Found points to. Out is left
    // alone when the key is missing.
    Out = std::move(*Found);
    Remove(Key);
    return true;
  }
  void Empty() {
    Entries.clear();
    Index.clear();
  }
  void Reset() { Empty(); }
  // Replaces what Out held; keys come in the order of adding, matching GenerateValueArray item for
  // item.
  void GenerateKeyArray(TArray<K>& Out) const {
    Out.Reset();
    for (const auto& E : Entries) Out.Add(E.Key);
  }
  void GenerateValueArray(TArray<V>& Out) const {
    Out.Reset();
    for (const auto& E : Entries) Out.Add(E.Value);
  }
  // Values may be changed while iterating, but keys must not: Index holds its own copy of each key
  // and would no longer match.
  auto begin() { return Entries.begin(); }
  auto end() { return Entries.end(); }
  auto begin() const { return Entries.begin(); }
  auto end() const { return Entries.end(); }

 private:
  // Rebuilds the positions from Entries, which is the authority on content and order.
  void Reindex() {
    Index.clear();
    for (std::size_t I = 0; I < Entries.size(); ++I) Index.emplace(Entries[I].Key, I);
  }
  std::vector<TPair<K, V>> Entries;
  // Maps each key to its position in Entries. Both members must hold the same keys, so a change to
  // one needs the matching change to the other.
  std::unordered_map<K, std::size_t, TEditorKeyHash<K>> Index;
};

// A set in the order of adding; FString elements ignore case.
template <typename T>
class TSet {
 public:
  TSet() = default;
  TSet(std::initializer_list<T> Items) {
    for (const T& I : Items) Add(I);
  }
  int32 Num() const { return Items.Num(); }
  bool IsEmpty() const { return Items.IsEmpty(); }
  // An item equal to one already present is ignored, so the first spelling stays. When given,
  // bAlreadyInSet tells which case it was.
  void Add(const T& Item, bool* bAlreadyInSet = nullptr) {
    const bool bIn = Items.Contains(Item);
    if (bAlreadyInSet) *bAlreadyInSet = bIn;
    if (!bIn) Items.Add(Item, true);
  }
  void Append(const TArray<T>& Other) {
    for (const T& I : Other) Add(I);
  }
  bool Contains(const T& Item) const { return Items.Contains(Item); }
  // Scans the entries, because the map's Find returns the value and not the stored key. Useful for
  // getting the first spelling of an FString; the pointer is good until the set changes.
  const T* Find(const T& Item) const {
    for (const auto& E : Items)
      if (E.Key == Item) return &E.Key;
    return nullptr;
  }
  int32 Remove(const T& Item) { return Items.Remove(Item); }
  void Empty() { Items.Empty(); }
  void Reset() { Items.Empty(); }
  TArray<T> Array() const {
    TArray<T> Out;
    Items.GenerateKeyArray(Out);
    return Out;
  }
  // Walks the map's pairs but shows only the key, as const, so an item cannot be changed under its
  // hash. It has just what a range-based for needs.
  struct FIterator {
    typename std::vector<TPair<T, bool>>::const_iterator It;
    const T& operator*() const { return It->Key; }
    FIterator& operator++() {
      ++It;
      return *this;
    }
    bool operator!=(const FIterator& O) const { return It != O.It; }
  };
  FIterator begin() const { return {Items.begin()}; }
  FIterator end() const { return {Items.end()}; }

 private:
  // Only the keys matter; the bool is a filler that makes TMap's order and lookup serve as a set.
  TMap<T, bool> Items;
};

// ---- pointers, optional values, functions ----

enum class ESPMode : uint8 { NotThreadSafe = 0, ThreadSafe = 1 };

// Declared ahead for TSharedPtr::ToSharedRef. The default Mode is given here, so the definition
// below may not repeat it.
template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
class TSharedRef;

// Adds editor-style names to std::shared_ptr. Mode changes only the type, not the behaviour: both
// modes use the standard library's counting.
template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
class TSharedPtr : public std::shared_ptr<T> {
 public:
  TSharedPtr() = default;
  TSharedPtr(std::nullptr_t) {}
  // Accepts any shared pointer whose target converts to T, including TSharedRef and the other
  // Mode, since these derive from std::shared_ptr. Ownership is shared, not duplicated.
  template <typename U>
  TSharedPtr(std::shared_ptr<U> Other) : std::shared_ptr<T>(std::move(Other)) {}
  bool IsValid() const { return static_cast<bool>(*this); }
  T* Get() const { return this->get(); }
  void Reset() { this->reset(); }
  // Does not test for null, so check IsValid() first.
  TSharedRef<T, Mode> ToSharedRef() const;
};

template <typename T, ESPMode Mode>
class TSharedRef : public std::shared_ptr<T> {
 public:
  template <typename U>
  TSharedRef(std::shared_ptr<U> Other) : std::shared_ptr<T>(std::move(Other)) {}
  T* Get() const { return this->get(); }
  // A constant, not a test: the constructor takes the pointer as given, so whoever builds a
  // reference must supply a non-null one.
  bool IsValid() const { return true; }
  TSharedPtr<T, Mode> ToSharedPtr() const { return *this; }
  operator TSharedPtr<T, Mode>() const { return TSharedPtr<T, Mode>(static_cast<const std::shared_ptr<T>&>(*this)); }
};

template <typename T, ESPMode Mode>
TSharedRef<T, Mode> TSharedPtr<T, Mode>::ToSharedRef() const {
  return TSharedRef<T, Mode>(static_cast<const std::shared_ptr<T>&>(*this));
}

template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
class TWeakPtr : public std::weak_ptr<T> {
 public:
  TWeakPtr() = default;
  template <typename U>
  TWeakPtr(const std::shared_ptr<U>& Strong) : std::weak_ptr<T>(Strong) {}
  // Returns an empty pointer once the object is gone. Keep the result and test that, as an
  // IsValid() answer can be out of date by the next line when another thread drops the last owner.
  TSharedPtr<T, Mode> Pin() const { return TSharedPtr<T, Mode>(this->lock()); }
  bool IsValid() const { return !this->expired(); }
  void Reset() { this->reset(); }
};

// AsShared works only when a shared pointer already owns the object. In its constructor, or for an
// object on the stack, shared_from_this throws std::bad_weak_ptr.
template <typename T, ESPMode Mode = ESPMode::ThreadSafe>
class TSharedFromThis : public std::enable_shared_from_this<T> {
 public:
  TSharedRef<T, Mode> AsShared() { return TSharedRef<T, Mode>(this->shared_from_this()); }
  TSharedRef<const T, Mode> AsShared() const { return TSharedRef<const T, Mode>(this->shared_from_this()); }
};

template <typename T, ESPMode Mode = ESPMode::ThreadSafe, typename... A>
TSharedRef<T, Mode> MakeShared(A&&... Args) {
  return TSharedRef<T, Mode>(std::make_shared<T>(std::forward<A>(Args)...));
}
// Takes ownership of a raw pointer from new. Do this once per object: a second call would start a
// separate count and delete the object twice.
template <typename T>
TSharedPtr<T> MakeShareable(T* Object) {
  return TSharedPtr<T>(std::shared_ptr<T>(Object));
}
// The cast is unchecked, so the object must really be a To. The result shares ownership with P and
// has the default Mode.
template <typename To, typename From>
TSharedPtr<To> StaticCastSharedPtr(const std::shared_ptr<From>& P) {
  return TSharedPtr<To>(std::static_pointer_cast<To>(P));
}
template <typename To, typename From>
TSharedRef<To> StaticCastSharedRef(const std::shared_ptr<From>& P) {
  return TSharedRef<To>(std::static_pointer_cast<To>(P));
}

template <typename T>
class TUniquePtr : public std::unique_ptr<T> {
 public:
  TUniquePtr() = default;
  TUniquePtr(std::nullptr_t) {}
  explicit TUniquePtr(T* Object) : std::unique_ptr<T>(Object) {}
  // Takes ownership from a pointer to a derived type as well. Deletion then goes through T*, so T
  // needs a virtual destructor.
  template <typename U>
  TUniquePtr(std::unique_ptr<U>&& Other) : std::unique_ptr<T>(std::move(Other)) {}
  bool IsValid() const { return static_cast<bool>(*this); }
  T* Get() const { return this->get(); }
  void Reset(T* Object = nullptr) { this->reset(Object); }
};
template <typename T, typename... A>
TUniquePtr<T> MakeUnique(A&&... Args) {
  return TUniquePtr<T>(new T(std::forward<A>(Args)...));
}

template <typename T>
class TOptional : public std::optional<T> {
 public:
  using std::optional<T>::optional;
  bool IsSet() const { return this->has_value(); }
  // Throws std::bad_optional_access when nothing is set; test IsSet() first or use Get with a
  // default.
  const T& GetValue() const { return this->value(); }
  T& GetValue() { return this->value(); }
  T Get(const T& Default) const { return this->value_or(Default); }
  void Reset() { this->reset(); }
  template <typename... A>
  T& Emplace(A&&... Args) {
    return this->emplace(std::forward<A>(Args)...);
  }
};

template <typename F>
using TFunction = std::function<F>;
// Move-only, so it can hold a callable that cannot be copied, such as a lambda that captured a
// TUniquePtr; TFunction cannot.
template <typename F>
using TUniqueFunction = std::move_only_function<F>;
// An owning std::function, not a bare reference: the callable is copied or moved in, so state it
// holds by value changes in that copy and not in the caller's object.
template <typename F>
using TFunctionRef = std::function<F>;

// ---- names and texts ----

// A name that compares without regard to case.
class EDITOR_API FName {
 public:
  FName() = default;
  FName(const TCHAR* Text) : Text(Text) {}
  explicit FName(const FString& Text) : Text(Text) {}
  FString ToString() const { return Text; }
  // Only empty text counts as none; a name made from the text "None" does not.
  bool IsNone() const { return Text.IsEmpty(); }
  friend bool operator==(const FName& A, const FName& B) { return A.Text == B.Text; }
  friend bool operator<(const FName& A, const FName& B) { return A.Text < B.Text; }
  // Uses the same case-blind text as == above, which is what lets FName serve as a key in TMap and
  // TSet.
  friend uint32 GetTypeHash(const FName& N) { return GetTypeHash(N.Text); }

 private:
  FString Text;
};
#define NAME_None FName()

class FText;
// Declared ahead because FText::Format mentions arrays of it, while the struct itself contains an
// FText and needs that class complete.
struct FFormatArgumentValue;

// Localisable text: what is shown, and the namespace and key it is looked up by.
class EDITOR_API FText {
 public:
  FText() = default;
  static FText FromString(const FString& Text);
  static FText FromName(const FName& Name) { return FromString(Name.ToString()); }
  static FText AsCultureInvariant(const FString& Text) { return FromString(Text); }
  static FText AsNumber(int64 Value);
  static FText AsLocalizable(const FString& Namespace, const FString& Key, const FString& Source);
  static const FText& GetEmpty();
  // "{0}" ... "{n}" replaced by the arguments, in order.
  static FText Format(const FText& Pattern, const TArray<FFormatArgumentValue>& Arguments);
  template <typename... A>
  static FText Format(const FText& Pattern, A&&... Arguments);

  const FString& ToString() const { return Display; }
  bool IsEmpty() const { return Display.IsEmpty(); }
  // Compares only the displayed text, with regard to case, so texts with different keys are equal
  // if they read the same.
  bool EqualTo(const FText& Other) const { return Display.Equals(Other.Display); }
  const FString& GetNamespace() const { return Namespace; }
  const FString& GetKey() const { return Key; }

 private:
  FString Display, Namespace, Key;
};

// Turns each accepted argument into text on construction. Types without an exact or promoted
// match, such as double or uint64, are ambiguous between the integer forms and do not compile.
struct FFormatArgumentValue {
  FFormatArgumentValue(const FText& Text) : Text(Text) {}
  FFormatArgumentValue(int32 Value) : Text(FText::AsNumber(Value)) {}
  FFormatArgumentValue(int64 Value) : Text(FText::AsNumber(Value)) {}
  FFormatArgumentValue(uint32 Value) : Text(FText::AsNumber(Value)) {}
  FText Text;
};

template <typename... A>
FText FText::Format(const FText& Pattern, A&&... Arguments) {
  return Format(Pattern, TArray<FFormatArgumentValue>{FFormatArgumentValue(std::forward<A>(Arguments))...});
}

struct FTextInspector {
  static FString GetNamespace(const FText& Text) { return Text.GetNamespace(); }
  static FString GetKey(const FText& Text) { return Text.GetKey(); }
};

// The three arguments must be string literals or macros for them, because TEXT pastes a prefix
// onto each.
#define NSLOCTEXT(Namespace, Key, Source) FText::AsLocalizable(TEXT(Namespace), TEXT(Key), TEXT(Source))
// LOCTEXT_NAMESPACE is read where LOCTEXT is used, so each source file defines its own before the
// first use.
#define LOCTEXT(Key, Source) NSLOCTEXT(LOCTEXT_NAMESPACE, Key, Source)
#define INVTEXT(Source) FText::AsCultureInvariant(TEXT(Source))

// ---- delegates ----

// The handle of one binding of a multicast delegate.
class EDITOR_API FDelegateHandle {
 public:
  FDelegateHandle() = default;
  static FDelegateHandle NewHandle();
  bool IsValid() const { return Id != 0; }
  // Only forgets the number; the binding stays in its delegate until Remove is called with the
  // handle.
  void Reset() { Id = 0; }
  friend bool operator==(const FDelegateHandle& A, const FDelegateHandle& B) { return A.Id == B.Id; }

 private:
  uint64 Id = 0;
};

template <typename Signature>
class TDelegate;

// One bound function; a binding made for a shared object (CreateSP) counts as unbound once the object
// is gone, and a raw binding remembers its object so a multicast can remove every binding of it.
template <typename R, typename... A>
class TDelegate<R(A...)> {
 public:
  TDelegate() = default;
  template <typename F>
  static TDelegate CreateLambda(F Function) {
    TDelegate D;
    D.Function = std::move(Function);
    return D;
  }
  template <typename C, typename M, typename... Extra>
  static TDelegate CreateRaw(C* Object, M Method, Extra... Payload) {
    TDelegate D;
    // The call's own arguments come first and the payload after them: a TDelegate<void(int32)>
    // bound with payload true and run with 5 calls Method(5, true). The payload is copied at
    // binding time. Object is held as a bare pointer, so unbind before it is destroyed.
    D.Function = [Object, Method, Payload...](A... Args) -> R { return (Object->*Method)(Args..., Payload...); };
    D.Owner = Object;
    return D;
  }
  template <typename C, typename M, typename... Extra>
  static TDelegate CreateSP(const std::shared_ptr<C>& Object, M Method, Extra... Payload) {
    TDelegate D;
    // A weak pointer, so that the delegate does not keep the object alive.
    std::weak_ptr<C> Weak = Object;
    D.Function = [Weak, Method, Payload...](A... Args) -> R {
      // The lock holds the object for the length of the call, even if its last other owner lets go
      // meanwhile.
      if (auto Strong = Weak.lock()) return ((*Strong).*Method)(Args..., Payload...);
      // For an object that is gone the result is a default R, so R must be void or default
      // constructible.
      return R();
    };
    D.Guard = Object;
    D.bGuarded = true;
    D.Owner = Object.get();
    return D;
  }
  // The function is not wrapped as in CreateSP: the guard is tested by IsBound, not inside the
  // call, so check that or use ExecuteIfBound. A lambda that captures the shared pointer itself
  // would keep the object alive and the guard would never lapse.
  template <typename C, typename F>
  static TDelegate CreateSPLambda(const std::shared_ptr<C>& Object, F Function) {
    TDelegate D = CreateLambda(std::move(Function));
    D.Guard = Object;
    D.bGuarded = true;
    D.Owner = Object.get();
    return D;
  }
  template <typename F>
  void BindLambda(F Function) {
    *this = CreateLambda(std::move(Function));
  }
  template <typename C, typename M, typename... Extra>
  void BindRaw(C* Object, M Method, Extra... Payload) {
    *this = CreateRaw(Object, Method, Payload...);
  }
  template <typename C, typename M, typename... Extra>
  void BindSP(const std::shared_ptr<C>& Object, M Method, Extra... Payload) {
    *this = CreateSP(Object, Method, Payload...);
  }
  void Unbind() { *this = TDelegate(); }
  bool IsBound() const { return static_cast<bool>(Function) && (!bGuarded || !Guard.expired()); }
  // Calls without testing; with nothing bound std::function throws std::bad_function_call.
  R Execute(A... Args) const { return Function(std::forward<A>(Args)...); }
  // Limited to void signatures, since the bool result tells whether there was a call and leaves no
  // room for a returned value.
  bool ExecuteIfBound(A... Args) const requires std::is_void_v<R> {
    if (!IsBound()) return false;
    Function(std::forward<A>(Args)...);
    return true;
  }
  const void* GetOwner() const { return Owner; }

 private:
  std::function<R(A...)> Function;
  std::weak_ptr<void> Guard;
  // Tells a lapsed guard from none at all: an empty weak pointer also reports expired, so without
  // this flag lambda and raw bindings would look unbound.
  bool bGuarded = false;
  // Kept for comparing addresses only; null for plain lambdas.
  const void* Owner = nullptr;
};

// Many bound functions; Broadcast calls each (outside the delegate's own lock) and drops bindings whose
// shared object is gone.
template <typename Signature>
class TMulticastDelegate;

template <typename... A>
class TMulticastDelegate<void(A...)> {
 public:
  using FDelegate = TDelegate<void(A...)>;

  FDelegateHandle Add(const FDelegate& Delegate) {
    std::lock_guard Lock(Mutex);
    FDelegateHandle Handle = FDelegateHandle::NewHandle();
    Bindings.push_back({Handle, Delegate});
    return Handle;
  }
  template <typename F>
  FDelegateHandle AddLambda(F Function) {
    return Add(FDelegate::CreateLambda(std::move(Function)));
  }
  template <typename C, typename M, typename... Extra>
  FDelegateHandle AddRaw(C* Object, M Method, Extra... Payload) {
    return Add(FDelegate::CreateRaw(Object, Method, Payload...));
  }
  template <typename C, typename M, typename... Extra>
  FDelegateHandle AddSP(const std::shared_ptr<C>& Object, M Method, Extra... Payload) {
    return Add(FDelegate::CreateSP(Object, Method, Payload...));
  }
  bool Remove(FDelegateHandle Handle) {
    std::lock_guard Lock(Mutex);
    const auto Before = Bindings.size();
    std::erase_if(Bindings, [&](const auto& B) { return B.first == Handle; });
    return Bindings.size() != Before;
  }
  // Compares addresses, so pass the same pointer that was bound; a pointer to another base of the
  // object may differ. Plain lambdas have a null owner, so they go by handle, and passing null
  // here removes all of them.
  int32 RemoveAll(const void* Owner) {
    std::lock_guard Lock(Mutex);
    return static_cast<int32>(std::erase_if(Bindings, [&](const auto& B) { return B.second.GetOwner() == Owner; }));
  }
  void Clear() {
    std::lock_guard Lock(Mutex);
    Bindings.clear();
  }
  bool IsBound() const {
    std::lock_guard Lock(Mutex);
    return std::any_of(Bindings.begin(), Bindings.end(), [](const auto& B) { return B.second.IsBound(); });
  }
  // Counts bindings whose object is gone too, until the next Broadcast drops them; IsBound looks
  // only for live ones.
  int32 NumBindings() const {
    std::lock_guard Lock(Mutex);
    return static_cast<int32>(Bindings.size());
  }
  // Calls the bindings in the order they were added. They come from a copy, so one added by a
  // callback waits for the next broadcast, and one removed by an earlier callback still runs in
  // this round.
  void Broadcast(A... Args) const {
    std::vector<FDelegate> Now;
    {
      // Held only for pruning and copying. std::mutex is not recursive, so a callback that called
      // Add or Remove while it was held would deadlock.
      std::lock_guard Lock(Mutex);
      std::erase_if(Bindings, [](const auto& B) { return !B.second.IsBound(); });
      for (const auto& B : Bindings) Now.push_back(B.second);
    }
    // Tests each binding again, because an earlier callback may have released its object. Args are
    // passed on without moving, so the first binding cannot empty them for the next.
    for (const FDelegate& D : Now) D.ExecuteIfBound(Args...);
  }

 private:
  // Mutable, like Bindings, because Broadcast is const yet locks and prunes. The mutex also makes
  // the delegate impossible to copy.
  mutable std::mutex Mutex;
  mutable std::vector<std::pair<FDelegateHandle, FDelegate>> Bindings;
};

// These macros make aliases, so two names with the same signature are one type and cannot be told
// apart by overloads. A parameter type with a comma in it, such as TPair<int32, bool>, needs an
// alias first, or the preprocessor splits it.
#define DECLARE_DELEGATE(Name) using Name = TDelegate<void()>
#define DECLARE_DELEGATE_OneParam(Name, P1) using Name = TDelegate<void(P1)>
#define DECLARE_DELEGATE_TwoParams(Name, P1, P2) using Name = TDelegate<void(P1, P2)>
#define DECLARE_DELEGATE_ThreeParams(Name, P1, P2, P3) using Name = TDelegate<void(P1, P2, P3)>
#define DECLARE_DELEGATE_RetVal(R, Name) using Name = TDelegate<R()>
#define DECLARE_DELEGATE_RetVal_OneParam(R, Name, P1) using Name = TDelegate<R(P1)>
#define DECLARE_MULTICAST_DELEGATE(Name) using Name = TMulticastDelegate<void()>
#define DECLARE_MULTICAST_DELEGATE_OneParam(Name, P1) using Name = TMulticastDelegate<void(P1)>
#define DECLARE_MULTICAST_DELEGATE_TwoParams(Name, P1, P2) using Name = TMulticastDelegate<void(P1, P2)>
#define DECLARE_MULTICAST_DELEGATE_ThreeParams(Name, P1, P2, P3) using Name = TMulticastDelegate<void(P1, P2, P3)>
// Owner is not used in the alias, so Broadcast is open to any code that can reach the event.
#define DECLARE_EVENT_TwoParams(Owner, Name, P1, P2) using Name = TMulticastDelegate<void(P1, P2)>
#define DECLARE_EVENT_ThreeParams(Owner, Name, P1, P2, P3) using Name = TMulticastDelegate<void(P1, P2, P3)>

// ---- log ----

namespace ELogVerbosity {
// Ordered from least to most verbose; IsSuppressed compares these numbers, so the order must be
// kept.
enum Type : uint8 { NoLogging = 0, Fatal, Error, Warning, Display, Log, Verbose, VeryVerbose, All = VeryVerbose };
}

// A log category: its name, its current verbosity (lines above it are dropped) and the most verbose
// level compiled in. Categories register with the editor's log while they exist.
class EDITOR_API FLogCategoryBase {
 public:
  FLogCategoryBase(const TCHAR* Name, ELogVerbosity::Type DefaultVerbosity, ELogVerbosity::Type CompileTimeVerbosity);
  ~FLogCategoryBase();
  FLogCategoryBase(const FLogCategoryBase&) = delete;
  FLogCategoryBase& operator=(const FLogCategoryBase&) = delete;

  const FName& GetCategoryName() const { return Name; }
  ELogVerbosity::Type GetVerbosity() const { return Verbosity.load(); }
  void SetVerbosity(ELogVerbosity::Type V) { Verbosity.store(V); }
  ELogVerbosity::Type GetCompileTimeVerbosity() const { return CompileTime; }
  // A line must pass both limits. With verbosity Log (5), a Verbose line (6) is dropped and a
  // Warning (3) passes; NoLogging (0) drops even Fatal (1). Raising the verbosity above
  // CompileTime lets nothing more through.
  bool IsSuppressed(ELogVerbosity::Type V) const { return V > GetVerbosity() || V > CompileTime; }

 private:
  FName Name;
  // Atomic, so one thread can change the level while others are logging. CompileTime has no setter
  // and needs no such care.
  std::atomic<ELogVerbosity::Type> Verbosity;
  ELogVerbosity::Type CompileTime;
};

struct EDITOR_API FMsg {
  static void Logf(const FLogCategoryBase& Category, ELogVerbosity::Type Verbosity, const FString& Text);
};

// Gives each category its own type and declares one object of it, so headers can share it.
// DEFINE_LOG_CATEGORY must then appear in exactly one source file. Default and Compile are bare
// level names, such as Log and All.
#define DECLARE_LOG_CATEGORY_EXTERN(Name, Default, Compile)                                                 \
  extern struct FLogCategory##Name final : public FLogCategoryBase {                                        \
    FLogCategory##Name() : FLogCategoryBase(TEXT(#Name), ELogVerbosity::Default, ELogVerbosity::Compile) {} \
  } Name
#define DEFINE_LOG_CATEGORY(Name) FLogCategory##Name Name
// The do/while makes the macro a single statement, usable in an if without braces. Format
// arguments are evaluated only when the line passes, so they must not have side effects the
// program relies on. __VA_OPT__ leaves out the comma when there are none.
#define UE_LOG(Category, Verbosity, Format, ...)                                                            \
  do {                                                                                                      \
    if (!(Category).IsSuppressed(ELogVerbosity::Verbosity))                                                 \
      FMsg::Logf((Category), ELogVerbosity::Verbosity, FString::Printf(Format __VA_OPT__(, ) __VA_ARGS__)); \
  } while (0)
// For skipping costly work that only feeds a log line, using the same test as UE_LOG.
#define UE_LOG_ACTIVE(Category, Verbosity) (!(Category).IsSuppressed(ELogVerbosity::Verbosity))
#define UE_GET_LOG_VERBOSITY(Category) ((Category).GetVerbosity())
