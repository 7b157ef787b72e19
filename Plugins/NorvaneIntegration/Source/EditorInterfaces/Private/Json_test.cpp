// The stand-in's JSON reader and writer: a text is read only when it is one whole object.
#include <gtest/gtest.h>

#include "Dom/JsonObject.h"
#include "Serialization/JsonReader.h"
#include "Serialization/JsonSerializer.h"

namespace {

// Checks the JSON layer from both sides with Google Test. ReadObject runs one text through the
// reader and deserializer and turns a refusal into a null pointer, so the two reader tests need
// only test validity before they look at fields. The writer test goes the other way, building an
// object in memory and comparing the serialized line byte for byte.
TSharedPtr<FJsonObject> ReadObject(const FString& Text) {
  TSharedPtr<FJsonObject> Object;
  if (!FJsonSerializer::Deserialize(TJsonReaderFactory<>::Create(Text), Object)) return nullptr;
  return Object;
}

TEST(JsonReader, ReadsOnlyAWholeObject) {
  EXPECT_TRUE(ReadObject(TEXT(" {\"ok\":true}\r\n")).IsValid());
  // Each text breaks one rule: nothing at all, text before or after the object, a second object, a
  // root that is no object, a misspelt literal, a trailing comma, a leading zero.
  for (const TCHAR* text :
       {TEXT(""), TEXT("warning\n{\"ok\":true}"), TEXT("{\"ok\":true} trailing"), TEXT("{\"ok\":true}{\"ok\":true}"),
        TEXT("[1]"), TEXT("\"text\""), TEXT("{\"ok\":tru}"), TEXT("{\"a\":1,}"), TEXT("{\"a\":01}")})
    EXPECT_FALSE(ReadObject(text).IsValid()) << FString(text).ToUtf8();
}

TEST(JsonReader, ReadsValuesOfEachKind) {
  auto object =
      ReadObject(TEXT("{\"s\":\"a\\\"\\u00e9\\ud83d\\ude00\",\"n\":-1.5e2,\"i\":5,\"b\":false,\"z\":null,"
                      "\"o\":{\"k\":[1,\"x\"]}}"));
  ASSERT_TRUE(object.IsValid());
  FString s;
  EXPECT_TRUE(object->TryGetStringField(TEXT("s"), s));
  EXPECT_TRUE(s.Equals(TEXT("a\"\u00e9\U0001F600")));
  double n = 0;
  EXPECT_TRUE(object->TryGetNumberField(TEXT("n"), n));
  EXPECT_EQ(n, -150);
  int32 i = 0;
  EXPECT_TRUE(object->TryGetNumberField(TEXT("i"), i));
  EXPECT_EQ(i, 5);
  // Each reader takes only its own kind; keys are looked up without regard to case.
  EXPECT_FALSE(object->TryGetStringField(TEXT("i"), s));
  // Starts as true so that the false read below proves the field was written.
  bool b = true;
  EXPECT_FALSE(object->TryGetBoolField(TEXT("z"), b));
  EXPECT_TRUE(object->TryGetBoolField(TEXT("B"), b));
  EXPECT_FALSE(b);
  const TSharedPtr<FJsonObject>* inner = nullptr;
  ASSERT_TRUE(object->TryGetObjectField(TEXT("o"), inner));
  EXPECT_EQ((*inner)->GetArrayField(TEXT("k")).Num(), 2);
}

TEST(JsonWriter, WritesCondensedInTheOrderSet) {
  auto object = MakeShared<FJsonObject>();
  object->SetArrayField(TEXT("paths"), {MakeShared<FJsonValueString>(TEXT("a \"b\"\n"))});
  object->SetStringField(TEXT("op"), TEXT("states"));
  object->SetNumberField(TEXT("id"), 12);
  // 0.1 has no exact binary form, so 17 significant digits are expected in the output.
  object->SetNumberField(TEXT("f"), 0.1);
  object->SetBoolField(TEXT("wait"), true);
  FString line;
  ASSERT_TRUE(
      FJsonSerializer::Serialize(object, TJsonWriterFactory<TCHAR, TCondensedJsonPrintPolicy<TCHAR>>::Create(&line)));
  EXPECT_EQ(line.ToUtf8(),
            "{\"paths\":[\"a \\\"b\\\"\\n\"],\"op\":\"states\",\"id\":12,\"f\":0.10000000000000001,\"wait\":true}");
}

}  // namespace
