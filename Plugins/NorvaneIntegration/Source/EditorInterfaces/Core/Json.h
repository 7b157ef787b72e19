// The editor's JSON: values and objects (keys kept in the order they were set, looked up without
// regard to case as the editor's map does), the reader and the condensed writer.
#pragma once

#include "Core/Core.h"

// JSON text is turned into a tree of shared value nodes and back again. A reader carries the text
// into the serializer, which fills an object or a single value and leaves its error message in the
// reader. Callers then look up fields by key and ask each node for the kind they expect, so a
// wrong kind shows up as a false return rather than a bad cast. On the way out, the writer
// supplies the target string, and its type chooses between the condensed and the pretty layout.
enum class EJson { None, Null, String, Number, Boolean, Array, Object };

class FJsonObject;

// The base answers false to each virtual read and leaves Out untouched; a subclass overrides only
// the read for its own kind and sets Type in its constructor. A new kind needs both, since
// HasTypedField looks at Type alone while the virtual reads ignore it.
class EDITOR_API FJsonValue {
 public:
  virtual ~FJsonValue() = default;
  EJson Type = EJson::None;

  virtual bool TryGetString(FString& Out) const { return false; }
  virtual bool TryGetNumber(double& Out) const { return false; }
  virtual bool TryGetBool(bool& Out) const { return false; }
  virtual bool TryGetArray(const TArray<TSharedPtr<FJsonValue>>*& Out) const { return false; }
  virtual bool TryGetObject(const TSharedPtr<FJsonObject>*& Out) const { return false; }
  // A number truncated toward zero; false when it is no number or does not fit.
  bool TryGetNumber(int32& Out) const;
  bool TryGetNumber(int64& Out) const;
  bool TryGetNumber(uint32& Out) const;
  bool TryGetNumber(uint64& Out) const;

  FString AsString() const;
  double AsNumber() const;
  bool AsBool() const;
  const TArray<TSharedPtr<FJsonValue>>& AsArray() const;
  TSharedPtr<FJsonObject> AsObject() const;
  // A node whose Type was never set counts as null too. This asks about the node itself, so an
  // empty shared pointer must be ruled out before calling it.
  bool IsNull() const { return Type == EJson::Null || Type == EJson::None; }
};

class EDITOR_API FJsonValueString : public FJsonValue {
 public:
  explicit FJsonValueString(FString Value) : Value(std::move(Value)) { Type = EJson::String; }
  bool TryGetString(FString& Out) const override {
    Out = Value;
    return true;
  }
  FString Value;
};

class EDITOR_API FJsonValueNumber : public FJsonValue {
 public:
  explicit FJsonValueNumber(double Value) : Value(Value) { Type = EJson::Number; }
  // Overriding one overload hides the base's integer overloads of the same name; the
  // using-declaration below brings them back for callers that hold this type directly.
  bool TryGetNumber(double& Out) const override {
    Out = Value;
    return true;
  }
  using FJsonValue::TryGetNumber;
  // Every number is held as a double, so whole numbers beyond 2^53 can lose their last digits:
  // 9007199254740993 is stored as 9007199254740992. Ids of that size need a string field.
  double Value;
};

class EDITOR_API FJsonValueBoolean : public FJsonValue {
 public:
  explicit FJsonValueBoolean(bool Value) : Value(Value) { Type = EJson::Boolean; }
  bool TryGetBool(bool& Out) const override {
    Out = Value;
    return true;
  }
  bool Value;
};

class EDITOR_API FJsonValueArray : public FJsonValue {
 public:
  explicit FJsonValueArray(TArray<TSharedPtr<FJsonValue>> Value) : Value(std::move(Value)) { Type = EJson::Array; }
  bool TryGetArray(const TArray<TSharedPtr<FJsonValue>>*& Out) const override {
    // Hands out the address of the node's own array, not a copy, so the pointer is good only while
    // this node lives.
    Out = &Value;
    return true;
  }
  TArray<TSharedPtr<FJsonValue>> Value;
};

class EDITOR_API FJsonValueObject : public FJsonValue {
 public:
  explicit FJsonValueObject(TSharedPtr<FJsonObject> Value) : Value(std::move(Value)) { Type = EJson::Object; }
  bool TryGetObject(const TSharedPtr<FJsonObject>*& Out) const override {
    // True tells only that the node is of the object kind; the shared pointer behind Out is empty
    // if the node was built with an empty one.
    Out = &Value;
    return true;
  }
  TSharedPtr<FJsonObject> Value;
};

class EDITOR_API FJsonValueNull : public FJsonValue {
 public:
  FJsonValueNull() { Type = EJson::Null; }
};

class EDITOR_API FJsonObject {
 public:
  TMap<FString, TSharedPtr<FJsonValue>> Values;

  // An empty pointer comes back for a missing key. A field holding JSON null gives a valid
  // FJsonValueNull node instead, so the two cases stay distinct.
  TSharedPtr<FJsonValue> TryGetField(const FString& Key) const { return Values.FindRef(Key); }
  bool HasField(const FString& Key) const { return Values.Contains(Key); }
  // Checks in order that the key exists, that its pointer is not empty, and that the kind matches
  // exactly. For a field set to JSON null, HasField is true, HasTypedField with String is false
  // and with Null is true.
  template <EJson Kind>
  bool HasTypedField(const FString& Key) const {
    const TSharedPtr<FJsonValue>* V = Values.Find(Key);
    return V && V->IsValid() && (*V)->Type == Kind;
  }
  // Setting a key that is already there replaces its value. The node is shared, not cloned, so one
  // node placed in two objects shows a change in both.
  void SetField(const FString& Key, const TSharedPtr<FJsonValue>& Value) { Values.Add(Key, Value); }
  void RemoveField(const FString& Key) { Values.Remove(Key); }

  // Each reader succeeds only for a value of its own kind.
  bool TryGetStringField(const FString& Key, FString& Out) const;
  bool TryGetBoolField(const FString& Key, bool& Out) const;
  bool TryGetNumberField(const FString& Key, double& Out) const;
  bool TryGetNumberField(const FString& Key, int32& Out) const;
  bool TryGetNumberField(const FString& Key, int64& Out) const;
  bool TryGetNumberField(const FString& Key, uint32& Out) const;
  bool TryGetNumberField(const FString& Key, uint64& Out) const;
  bool TryGetObjectField(const FString& Key, const TSharedPtr<FJsonObject>*& Out) const;
  bool TryGetArrayField(const FString& Key, const TArray<TSharedPtr<FJsonValue>>*& Out) const;
  bool TryGetStringArrayField(const FString& Key, TArray<FString>& Out) const;

  // Defaults when missing or of another kind.
  FString GetStringField(const FString& Key) const;
  bool GetBoolField(const FString& Key) const;
  double GetNumberField(const FString& Key) const;
  int32 GetIntegerField(const FString& Key) const;
  TSharedPtr<FJsonObject> GetObjectField(const FString& Key) const;
  const TArray<TSharedPtr<FJsonValue>>& GetArrayField(const FString& Key) const;

  void SetStringField(const FString& Key, const FString& Value);
  void SetNumberField(const FString& Key, double Value);
  void SetBoolField(const FString& Key, bool Value);
  void SetObjectField(const FString& Key, const TSharedPtr<FJsonObject>& Value);
  void SetArrayField(const FString& Key, const TArray<TSharedPtr<FJsonValue>>& Value);
};

// Keeps the whole text and no read position, so a second Deserialize on the same reader starts
// again from the beginning. CharType does not affect storage, which is an FString either way.
template <typename CharType = TCHAR>
class TJsonReader {
 public:
  explicit TJsonReader(FString Text) : Text(std::move(Text)) {}
  const FString& GetText() const { return Text; }
  const FString& GetErrorMessage() const { return Error; }
  // Public because Deserialize passes it by reference for the parser to fill.
  FString Error;

 private:
  FString Text;
};

template <typename CharType = TCHAR>
class TJsonReaderFactory {
 public:
  static TSharedRef<TJsonReader<CharType>> Create(const FString& Text) {
    return MakeShared<TJsonReader<CharType>>(Text);
  }
};

template <typename CharType = TCHAR>
struct TPrettyJsonPrintPolicy {
  static constexpr bool bCondensed = false;
};
template <typename CharType = TCHAR>
struct TCondensedJsonPrintPolicy {
  static constexpr bool bCondensed = true;
};

// Pretty output is the default; condensed output has to be asked for by naming its policy in the
// type. The target string is borrowed, so it must outlive the writer.
template <typename CharType = TCHAR, typename PrintPolicy = TPrettyJsonPrintPolicy<CharType>>
class TJsonWriter {
 public:
  explicit TJsonWriter(FString* Out) : Out(Out) {}
  // Nothing is buffered here, so there is nothing to flush, and true says nothing about whether
  // Serialize succeeded.
  bool Close() { return true; }
  FString* Out;
  static constexpr bool bCondensed = PrintPolicy::bCondensed;
};

template <typename CharType = TCHAR, typename PrintPolicy = TPrettyJsonPrintPolicy<CharType>>
class TJsonWriterFactory {
 public:
  static TSharedRef<TJsonWriter<CharType, PrintPolicy>> Create(FString* Out) {
    return MakeShared<TJsonWriter<CharType, PrintPolicy>>(Out);
  }
};

class EDITOR_API FJsonSerializer {
 public:
  // The whole text must be one JSON object (white space around it allowed); anything before or after
  // it, or a value of another kind, fails and leaves Out null.
  template <typename CharType>
  static bool Deserialize(const TSharedRef<TJsonReader<CharType>>& Reader, TSharedPtr<FJsonObject>& Out) {
    return DeserializeObject(Reader->GetText(), Out, Reader->Error);
  }
  // One JSON value of any kind, the whole text.
  template <typename CharType>
  static bool Deserialize(const TSharedRef<TJsonReader<CharType>>& Reader, TSharedPtr<FJsonValue>& Out) {
    return DeserializeValue(Reader->GetText(), Out, Reader->Error);
  }
  // Keys in the order they were set; numbers with up to 17 significant digits ("%.17g"), whole
  // numbers without a fraction. The condensed policy writes no spaces and no line breaks.
  template <typename CharType, typename Policy>
  static bool Serialize(const TSharedRef<FJsonObject>& Object,
                        const TSharedRef<TJsonWriter<CharType, Policy>>& Writer) {
    return SerializeObject(*Object, *Writer->Out, Policy::bCondensed);
  }
  template <typename CharType, typename Policy>
  static bool Serialize(const TSharedPtr<FJsonObject>& Object,
                        const TSharedRef<TJsonWriter<CharType, Policy>>& Writer) {
    // The validity test comes first, so an empty object pointer returns false before the target
    // string is touched.
    return Object.IsValid() && SerializeObject(*Object, *Writer->Out, Policy::bCondensed);
  }

  static bool DeserializeObject(const FString& Text, TSharedPtr<FJsonObject>& Out, FString& Error);
  static bool DeserializeValue(const FString& Text, TSharedPtr<FJsonValue>& Out, FString& Error);
  static bool SerializeObject(const FJsonObject& Object, FString& Out, bool bCondensed);
};
