// The JSON reader (a whole text is one value; an object reader wants an object) and the writer.

#include <cmath>
#include <cstdio>

#include "Core/Json.h"

namespace {

// Recursive descent over one text with a single cursor, At. Each parsing step starts with the
// cursor on its first character and leaves it just after its last; whitespace is skipped by the
// callers between steps. An instance serves one text, as At and Problem are not reset.
class FParser {
 public:
  // Only a reference is kept, so the text must outlive the parser.
  explicit FParser(const std::u32string& Text) : Text(Text) {}

  // Accepts exactly one value with optional whitespace around it. The position in Error is where
  // the cursor stopped, counted in characters from 0.
  bool ParseWhole(TSharedPtr<FJsonValue>& Out, FString& Error) {
    SkipSpace();
    if (!ParseValue(Out, 0)) {
      Error = FString::Printf(TEXT("%s at character %d"), *Problem, static_cast<int32>(At));
      return false;
    }
    SkipSpace();
    if (At != Text.size()) {
      Error = FString::Printf(TEXT("text after the value at character %d"), static_cast<int32>(At));
      // The value itself was fine and is already in Out, so it is dropped to keep a failed parse
      // from handing out a result.
      Out.Reset();
      return false;
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (At < Text.size() && (Text[At] == U' ' || Text[At] == U'\t' || Text[At] == U'\n' || Text[At] == U'\r')) ++At;
  }
  // Returns false so that a failing step can record its reason and leave in one statement. Callers
  // pass the false up without calling it again, so the innermost reason survives.
  bool Fail(const TCHAR* Why) {
    Problem = Why;
    return false;
  }
  // Moves the cursor only on a match. A text that ends early, such as "tru", simply differs. What
  // follows isn't checked here: in "truex" the word matches and the "x" is rejected by whoever
  // reads on.
  bool Literal(const char32_t* Word) {
    const std::u32string_view W(Word);
    if (Text.compare(At, W.size(), W) != 0) return false;
    At += W.size();
    return true;
  }

  // Chooses the kind of value by its first character. Out is assigned only once a value is
  // complete, so a failure inside an object or array discards the partial container.
  bool ParseValue(TSharedPtr<FJsonValue>& Out, int Depth) {
    // Each level of nesting is a level of recursion, so this bounds the stack. The outermost value
    // has depth 0; depth 512 still passes and 513 fails.
    if (Depth > 512) return Fail(TEXT("nested too deeply"));
    if (At >= Text.size()) return Fail(TEXT("unexpected end"));
    const char32_t C = Text[At];
    if (C == U'{') {
      TSharedPtr<FJsonObject> Object(std::make_shared<FJsonObject>());
      ++At;
      SkipSpace();
      // The empty object is handled apart because the loop demands a key at once. That same demand
      // rejects a trailing comma: after the comma in {"a":1,} a string is expected and the brace
      // fails.
      if (At < Text.size() && Text[At] == U'}') {
        ++At;
      } else {
        while (true) {
          SkipSpace();
          FString Key;
          if (!ParseString(Key)) return false;
          SkipSpace();
          if (At >= Text.size() || Text[At] != U':') return Fail(TEXT("expected ':'"));
          ++At;
          SkipSpace();
          TSharedPtr<FJsonValue> Member;
          if (!ParseValue(Member, Depth + 1)) return false;
          Object->Values.Add(Key, Member);
          SkipSpace();
          if (At < Text.size() && Text[At] == U',') {
            ++At;
            continue;
          }
          if (At < Text.size() && Text[At] == U'}') {
            ++At;
            break;
          }
          return Fail(TEXT("expected ',' or '}'"));
        }
      }
      Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueObject>(Object));
      return true;
    }
    if (C == U'[') {
      TArray<TSharedPtr<FJsonValue>> Items;
      ++At;
      SkipSpace();
      // As with objects, only a bracket right at the start may close without an item; in [1,] the
      // bracket after the comma is parsed as a value and fails.
      if (At < Text.size() && Text[At] == U']') {
        ++At;
      } else {
        while (true) {
          SkipSpace();
          TSharedPtr<FJsonValue> Item;
          if (!ParseValue(Item, Depth + 1)) return false;
          Items.Add(Item);
          SkipSpace();
          if (At < Text.size() && Text[At] == U',') {
            ++At;
            continue;
          }
          if (At < Text.size() && Text[At] == U']') {
            ++At;
            break;
          }
          return Fail(TEXT("expected ',' or ']'"));
        }
      }
      Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueArray>(std::move(Items)));
      return true;
    }
    if (C == U'"') {
      FString S;
      if (!ParseString(S)) return false;
      Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueString>(S));
      return true;
    }
    if (Literal(U"true")) {
      Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueBoolean>(true));
      return true;
    }
    if (Literal(U"false")) {
      Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueBoolean>(false));
      return true;
    }
    if (Literal(U"null")) {
      Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueNull>());
      return true;
    }
    // Whatever is left must be a number, which is why any stray character ends up with the
    // "unexpected character" message from there.
    return ParseNumber(Out);
  }

  // Walks the JSON number grammar first and converts afterwards, because strtod alone would also
  // take forms that JSON forbids, such as hexadecimal, "inf" or a leading plus.
  bool ParseNumber(TSharedPtr<FJsonValue>& Out) {
    const std::size_t Start = At;
    if (At < Text.size() && Text[At] == U'-') ++At;
    if (At >= Text.size() || !FChar::IsDigit(Text[At])) return Fail(TEXT("unexpected character"));
    // A leading zero stands alone: in "012" the number ends after the 0, and the remaining "12" is
    // then refused as text that doesn't belong there.
    if (Text[At] == U'0') {
      ++At;
    } else {
      while (At < Text.size() && FChar::IsDigit(Text[At])) ++At;
    }
    if (At < Text.size() && Text[At] == U'.') {
      ++At;
      if (At >= Text.size() || !FChar::IsDigit(Text[At])) return Fail(TEXT("malformed number"));
      while (At < Text.size() && FChar::IsDigit(Text[At])) ++At;
    }
    if (At < Text.size() && (Text[At] == U'e' || Text[At] == U'E')) {
      ++At;
      if (At < Text.size() && (Text[At] == U'+' || Text[At] == U'-')) ++At;
      if (At >= Text.size() || !FChar::IsDigit(Text[At])) return Fail(TEXT("malformed number"));
      while (At < Text.size() && FChar::IsDigit(Text[At])) ++At;
    }
    std::string Digits;
    // Narrowing to char loses nothing, since the checks above let only digits, signs, a point and
    // an exponent letter through.
    for (std::size_t I = Start; I < At; ++I) Digits += static_cast<char>(Text[I]);
    Out = TSharedPtr<FJsonValue>(std::make_shared<FJsonValueNumber>(std::strtod(Digits.c_str(), nullptr)));
    return true;
  }

  // Reads exactly four hex digits, shifting the earlier ones up by four bits each time: "00f6"
  // runs through 0, 0, 0xf and 0xf6. The length is tested up front, so the loop needs no bounds
  // check.
  bool Hex4(char32_t& Out) {
    if (At + 4 > Text.size()) return Fail(TEXT("malformed escape"));
    Out = 0;
    for (int I = 0; I < 4; ++I) {
      const char32_t C = Text[At++];
      Out <<= 4;
      if (C >= U'0' && C <= U'9')
        Out |= C - U'0';
      else if (C >= U'a' && C <= U'f')
        Out |= C - U'a' + 10;
      else if (C >= U'A' && C <= U'F')
        Out |= C - U'A' + 10;
      else
        return Fail(TEXT("malformed escape"));
    }
    return true;
  }

  // Expects the opening quote under the cursor and consumes the closing one. Out is set only when
  // the string is complete.
  bool ParseString(FString& Out) {
    if (At >= Text.size() || Text[At] != U'"') return Fail(TEXT("expected a string"));
    ++At;
    std::u32string S;
    while (true) {
      if (At >= Text.size()) return Fail(TEXT("unterminated string"));
      const char32_t C = Text[At++];
      if (C == U'"') break;
      // JSON wants control characters escaped, so a raw line break or tab inside the quotes is an
      // error.
      if (C < 0x20) return Fail(TEXT("control character in a string"));
      if (C != U'\\') {
        S += C;
        continue;
      }
      if (At >= Text.size()) return Fail(TEXT("unterminated string"));
      const char32_t E = Text[At++];
      switch (E) {
        case U'"':
          S += U'"';
          break;
        case U'\\':
          S += U'\\';
          break;
        case U'/':
          S += U'/';
          break;
        case U'b':
          S += U'\b';
          break;
        case U'f':
          S += U'\f';
          break;
        case U'n':
          S += U'\n';
          break;
        case U'r':
          S += U'\r';
          break;
        case U't':
          S += U'\t';
          break;
        case U'u': {
          char32_t U = 0;
          if (!Hex4(U)) return false;
          // The first half of a pair only counts together with a second escape right behind it.
          // Six characters must remain, a backslash, the "u" and four digits, before they may be
          // looked at.
          if (U >= 0xD800 && U <= 0xDBFF && At + 6 <= Text.size() && Text[At] == U'\\' && Text[At + 1] == U'u') {
            At += 2;
            char32_t Low = 0;
            if (!Hex4(Low)) return false;
            if (Low >= 0xDC00 && Low <= 0xDFFF) {
              U = 0x10000 + ((U - 0xD800) << 10) + (Low - 0xDC00);
            } else {
              S += U'\uFFFD';
              U = Low;
            }
          }
          // A half that found no partner isn't a character of its own, so it is replaced rather
          // than stored.
          if (U >= 0xD800 && U <= 0xDFFF) U = U'\uFFFD';
          S += U;
          break;
        }
        default:
          return Fail(TEXT("malformed escape"));
      }
    }
    Out = FString(std::move(S));
    return true;
  }

  const std::u32string& Text;
  std::size_t At = 0;
  FString Problem;
};

// Escapes only what JSON requires: quotes, backslashes and control characters. Other text,
// including characters outside ASCII, is written as it is.
void WriteString(std::u32string& Out, const FString& S) {
  Out += U'"';
  for (char32_t C : S.Std()) {
    switch (C) {
      case U'"':
        Out += U"\\\"";
        break;
      case U'\\':
        Out += U"\\\\";
        break;
      case U'\b':
        Out += U"\\b";
        break;
      case U'\f':
        Out += U"\\f";
        break;
      case U'\n':
        Out += U"\\n";
        break;
      case U'\r':
        Out += U"\\r";
        break;
      case U'\t':
        Out += U"\\t";
        break;
      default:
        if (C < 0x20) {
          Out += FString::Printf(TEXT("\\u%04x"), static_cast<uint32>(C)).Std();
        } else {
          Out += C;
        }
    }
  }
  Out += U'"';
}

// Declared ahead because WriteObject and WriteValue call each other for nested values.
void WriteValue(std::u32string& Out, const FJsonValue& V, bool bCondensed, int Depth);

// Breaks the line and indents by one tab per level; in condensed form it adds nothing, so callers
// needn't ask.
void Newline(std::u32string& Out, bool bCondensed, int Depth) {
  if (bCondensed) return;
  Out += U'\n';
  Out.append(Depth, U'\t');
}

void WriteObject(std::u32string& Out, const FJsonObject& O, bool bCondensed, int Depth) {
  Out += U'{';
  bool First = true;
  for (const auto& Pair : O.Values) {
    if (!First) Out += U',';
    First = false;
    Newline(Out, bCondensed, Depth + 1);
    WriteString(Out, Pair.Key);
    Out += bCondensed ? U":" : U": ";
    // An empty pointer is written as null, so that the key still has a value after its colon.
    if (Pair.Value.IsValid())
      WriteValue(Out, *Pair.Value, bCondensed, Depth + 1);
    else
      Out += U"null";
  }
  // First is still true only if there were no members; then the closing brace follows directly and
  // an empty object stays "{}" in both forms.
  if (!First) Newline(Out, bCondensed, Depth);
  Out += U'}';
}

void WriteValue(std::u32string& Out, const FJsonValue& V, bool bCondensed, int Depth) {
  switch (V.Type) {
    case EJson::String:
      WriteString(Out, static_cast<const FJsonValueString&>(V).Value);
      break;
    case EJson::Number: {
      const double D = static_cast<const FJsonValueNumber&>(V).Value;
      char Buffer[64];
      // Seventeen significant digits are enough to read back the same double. Whole numbers come
      // out without a point, so 5.0 is "5", while 0.1 shows as 0.10000000000000001.
      std::snprintf(Buffer, sizeof Buffer, "%.17g", D);
      Out += FString::FromUtf8(Buffer).Std();
      break;
    }
    case EJson::Boolean:
      Out += static_cast<const FJsonValueBoolean&>(V).Value ? U"true" : U"false";
      break;
    case EJson::Array: {
      Out += U'[';
      bool First = true;
      for (const auto& Item : static_cast<const FJsonValueArray&>(V).Value) {
        if (!First) Out += U',';
        First = false;
        Newline(Out, bCondensed, Depth + 1);
        if (Item.IsValid())
          WriteValue(Out, *Item, bCondensed, Depth + 1);
        else
          Out += U"null";
      }
      if (!First) Newline(Out, bCondensed, Depth);
      Out += U']';
      break;
    }
    case EJson::Object: {
      const auto& Object = static_cast<const FJsonValueObject&>(V).Value;
      if (Object.IsValid())
        WriteObject(Out, *Object, bCondensed, Depth);
      else
        Out += U"null";
      break;
    }
    default:
      Out += U"null";
  }
}

// Drops the fraction toward zero before the range test: 3.9 gives 3, and for uint32 -0.5 gives 0
// while -1 is refused. NaN and infinity are refused first, as converting them to an integer is
// undefined. Out is left alone on refusal.
template <typename I>
bool ToInteger(double D, I& Out) {
  if (!std::isfinite(D)) return false;
  const double T = std::trunc(D);
  if (T < static_cast<double>(std::numeric_limits<I>::min()) || T > static_cast<double>(std::numeric_limits<I>::max()))
    return false;
  Out = static_cast<I>(T);
  return true;
}

// Getters that return a reference need something that outlives the call when there is no array;
// all of them share this one empty instance.
const TArray<TSharedPtr<FJsonValue>>& EmptyArray() {
  static const TArray<TSharedPtr<FJsonValue>> Empty;
  return Empty;
}

}  // namespace

bool FJsonValue::TryGetNumber(int32& Out) const {
  double D;
  // D has no starting value; the && makes sure it is read only after the double overload has
  // filled it.
  return TryGetNumber(D) && ToInteger(D, Out);
}
bool FJsonValue::TryGetNumber(int64& Out) const {
  double D;
  return TryGetNumber(D) && ToInteger(D, Out);
}
bool FJsonValue::TryGetNumber(uint32& Out) const {
  double D;
  return TryGetNumber(D) && ToInteger(D, Out);
}
bool FJsonValue::TryGetNumber(uint64& Out) const {
  double D;
  return TryGetNumber(D) && ToInteger(D, Out);
}

// The As getters never report a failure: a value that can't be read this way gives empty text, 0,
// false, an empty array or a null object. Where the difference matters, use the TryGet form.
FString FJsonValue::AsString() const {
  FString S;
  TryGetString(S);
  return S;
}
double FJsonValue::AsNumber() const {
  double D = 0;
  TryGetNumber(D);
  return D;
}
bool FJsonValue::AsBool() const {
  bool B = false;
  TryGetBool(B);
  return B;
}
const TArray<TSharedPtr<FJsonValue>>& FJsonValue::AsArray() const {
  const TArray<TSharedPtr<FJsonValue>>* A = nullptr;
  return TryGetArray(A) ? *A : EmptyArray();
}
TSharedPtr<FJsonObject> FJsonValue::AsObject() const {
  const TSharedPtr<FJsonObject>* O = nullptr;
  return TryGetObject(O) ? *O : nullptr;
}

// Looks up Key in Values and makes the calling method return false if the entry is missing or
// holds an empty pointer. It declares Found, so it fits once per scope. A parsed JSON null is a
// real value object and passes, leaving the decision to the TryGet call that follows.
#define NORVANE_FIELD(Key)                                \
  const TSharedPtr<FJsonValue>* Found = Values.Find(Key); \
  if (!Found || !Found->IsValid()) return false

bool FJsonObject::TryGetStringField(const FString& Key, FString& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetString(Out);
}
bool FJsonObject::TryGetBoolField(const FString& Key, bool& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetBool(Out);
}
bool FJsonObject::TryGetNumberField(const FString& Key, double& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetNumber(Out);
}
bool FJsonObject::TryGetNumberField(const FString& Key, int32& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetNumber(Out);
}
bool FJsonObject::TryGetNumberField(const FString& Key, int64& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetNumber(Out);
}
bool FJsonObject::TryGetNumberField(const FString& Key, uint32& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetNumber(Out);
}
bool FJsonObject::TryGetNumberField(const FString& Key, uint64& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetNumber(Out);
}
bool FJsonObject::TryGetObjectField(const FString& Key, const TSharedPtr<FJsonObject>*& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetObject(Out);
}
bool FJsonObject::TryGetArrayField(const FString& Key, const TArray<TSharedPtr<FJsonValue>>*& Out) const {
  NORVANE_FIELD(Key);
  return (*Found)->TryGetArray(Out);
}
// Out is emptied only once the field has proved to be an array; before that it keeps its old
// content. Items that don't yield a string are skipped without an error, so Out may be shorter
// than the array and positions may shift.
bool FJsonObject::TryGetStringArrayField(const FString& Key, TArray<FString>& Out) const {
  const TArray<TSharedPtr<FJsonValue>>* Items = nullptr;
  if (!TryGetArrayField(Key, Items)) return false;
  Out.Reset();
  for (const auto& Item : *Items) {
    FString S;
    if (Item.IsValid() && Item->TryGetString(S)) Out.Add(S);
  }
  return true;
}
#undef NORVANE_FIELD

// The Get forms build on the TryGet forms and fall back to a default, so a missing key looks the
// same as a stored empty text, false or 0.
FString FJsonObject::GetStringField(const FString& Key) const {
  FString S;
  TryGetStringField(Key, S);
  return S;
}
bool FJsonObject::GetBoolField(const FString& Key) const {
  bool B = false;
  TryGetBoolField(Key, B);
  return B;
}
double FJsonObject::GetNumberField(const FString& Key) const {
  double D = 0;
  TryGetNumberField(Key, D);
  return D;
}
int32 FJsonObject::GetIntegerField(const FString& Key) const {
  int32 I = 0;
  // The int32 variable selects the overload that goes through ToInteger, so a stored 2.7 gives 2
  // and a number too large for int32 gives 0.
  TryGetNumberField(Key, I);
  return I;
}
TSharedPtr<FJsonObject> FJsonObject::GetObjectField(const FString& Key) const {
  const TSharedPtr<FJsonObject>* O = nullptr;
  return TryGetObjectField(Key, O) ? *O : nullptr;
}
const TArray<TSharedPtr<FJsonValue>>& FJsonObject::GetArrayField(const FString& Key) const {
  const TArray<TSharedPtr<FJsonValue>>* A = nullptr;
  return TryGetArrayField(Key, A) ? *A : EmptyArray();
}

// Each setter wraps its argument in a new value object of the matching type, which is the type
// WriteValue later switches on.
void FJsonObject::SetStringField(const FString& Key, const FString& Value) {
  Values.Add(Key, TSharedPtr<FJsonValue>(std::make_shared<FJsonValueString>(Value)));
}
void FJsonObject::SetNumberField(const FString& Key, double Value) {
  Values.Add(Key, TSharedPtr<FJsonValue>(std::make_shared<FJsonValueNumber>(Value)));
}
void FJsonObject::SetBoolField(const FString& Key, bool Value) {
  Values.Add(Key, TSharedPtr<FJsonValue>(std::make_shared<FJsonValueBoolean>(Value)));
}
void FJsonObject::SetObjectField(const FString& Key, const TSharedPtr<FJsonObject>& Value) {
  Values.Add(Key, TSharedPtr<FJsonValue>(std::make_shared<FJsonValueObject>(Value)));
}
void FJsonObject::SetArrayField(const FString& Key, const TArray<TSharedPtr<FJsonValue>>& Value) {
  Values.Add(Key, TSharedPtr<FJsonValue>(std::make_shared<FJsonValueArray>(Value)));
}

// The parser refers into Text but lives only for this call, and so never outlasts it.
bool FJsonSerializer::DeserializeValue(const FString& Text, TSharedPtr<FJsonValue>& Out, FString& Error) {
  FParser Parser(Text.Std());
  return Parser.ParseWhole(Out, Error);
}

bool FJsonSerializer::DeserializeObject(const FString& Text, TSharedPtr<FJsonObject>& Out, FString& Error) {
  // Cleared first, so that no object from an earlier call remains in Out after a failure.
  Out.Reset();
  TSharedPtr<FJsonValue> Value;
  if (!DeserializeValue(Text, Value, Error)) return false;
  // A text such as [1] is valid JSON and gets this far, but has no object to hand out. Value can
  // be used without a null test because a successful parse has set it.
  if (Value->Type != EJson::Object) {
    Error = TEXT("not an object");
    return false;
  }
  Out = Value->AsObject();
  return true;
}

bool FJsonSerializer::SerializeObject(const FJsonObject& Object, FString& Out, bool bCondensed) {
  std::u32string Text;
  WriteObject(Text, Object, bCondensed, 0);
  // Appends to Out instead of replacing it, so a caller that reuses a string must empty it first.
  Out += FString(std::move(Text));
  return true;
}
