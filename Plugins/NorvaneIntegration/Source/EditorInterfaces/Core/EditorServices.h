// The editor around the plug-in: packages and their saved event, the asset registry's rename event,
// the editor engine with its world, loading a map, the UI application's modal-window test, the widgets
// of the settings panel (plain objects the host can read), notifications and style names.
#pragma once

#include "Core/Core.h"
#include "Core/Platform.h"

// ---- objects, packages, worlds ----

class EDITOR_API UObject {
 public:
  explicit UObject(FString Name = FString()) : Name(std::move(Name)) {}
  virtual ~UObject() = default;
  FString GetName() const { return Name; }
  FString GetPathName() const { return Name; }

 protected:
  FString Name;
};

class ITargetPlatform {
 public:
  virtual ~ITargetPlatform() = default;
};

// What a save was made for: a target platform when it was a save for cooking.
class EDITOR_API FObjectPostSaveContext {
 public:
  FObjectPostSaveContext() = default;
  explicit FObjectPostSaveContext(const ITargetPlatform* Platform) : Platform(Platform) {}
  const ITargetPlatform* GetTargetPlatform() const { return Platform; }
  bool IsCooking() const { return Platform != nullptr; }

 private:
  const ITargetPlatform* Platform = nullptr;
};

// A package: its long name ("/Game/Maps/Arena").
class EDITOR_API UPackage : public UObject {
 public:
  using UObject::UObject;
  DECLARE_MULTICAST_DELEGATE_ThreeParams(FOnPackageSavedWithContext, const FString&, UPackage*, FObjectPostSaveContext);
  // Fired on the game thread after a package was saved to the file named first.
  static FOnPackageSavedWithContext PackageSavedWithContextEvent;
};

class EDITOR_API UWorld : public UObject {
 public:
  explicit UWorld(UPackage* Package) : UObject(Package ? Package->GetName() : FString()), Package(Package) {}
  UPackage* GetOutermost() const { return Package; }
  UPackage* GetPackage() const { return Package; }

 private:
  UPackage* Package;
};

struct EDITOR_API FWorldContext {
  UWorld* World() const { return CurrentWorld; }
  UWorld* CurrentWorld = nullptr;
};

class EDITOR_API UEditorEngine : public UObject {
 public:
  FWorldContext& GetEditorWorldContext(bool bEnsureIsGWorld = false) { return Context; }
  FWorldContext Context;
};
// The editor engine; null when there is none.
extern EDITOR_API UEditorEngine* GEditor;

class EDITOR_API FEditorFileUtils {
 public:
  // Loads the map file into the editor.
  static bool LoadMap(const FString& Filename, bool LoadAsTemplate = false, bool bShowProgress = true);
};

// ---- the asset registry ----

struct EDITOR_API FAssetData {
  FName PackageName;  // "/Game/Props/Lamp"
  FName AssetName;    // "Lamp"
  FString GetObjectPathString() const { return PackageName.ToString() + TEXT(".") + AssetName.ToString(); }
};

class EDITOR_API IAssetRegistry {
 public:
  DECLARE_EVENT_TwoParams(IAssetRegistry, FAssetRenamedEvent, const FAssetData&, const FString&);
  // The registry, or null when the editor has none.
  static IAssetRegistry* Get();
  static IAssetRegistry* GetChecked() { return Get(); }
  // Fired on the game thread with the renamed asset and its old object path.
  FAssetRenamedEvent& OnAssetRenamed() { return AssetRenamed; }

 private:
  FAssetRenamedEvent AssetRenamed;
};

// ---- widgets ----

struct FMargin {
  FMargin() = default;
  FMargin(float Uniform) : Left(Uniform), Top(Uniform), Right(Uniform), Bottom(Uniform) {}
  FMargin(float H, float V) : Left(H), Top(V), Right(H), Bottom(V) {}
  FMargin(float L, float T, float R, float B) : Left(L), Top(T), Right(R), Bottom(B) {}
  float Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const FMargin&, const FMargin&) = default;
};

// A value read each time it is asked for (bound to a function), or a fixed one.
template <typename T>
class TAttribute {
 public:
  using FGetter = TDelegate<T()>;
  TAttribute() = default;
  TAttribute(const T& Value) : Value(Value) {}
  template <typename F>
  requires std::is_invocable_r_v<T, F>
  static TAttribute CreateLambda(F Function) {
    TAttribute A;
    A.Getter = FGetter::CreateLambda(std::move(Function));
    return A;
  }
  static TAttribute Create(const FGetter& Getter) {
    TAttribute A;
    A.Getter = Getter;
    return A;
  }
  T Get() const { return Getter.IsBound() ? Getter.Execute() : Value; }
  bool IsBound() const { return Getter.IsBound(); }

 private:
  T Value{};
  FGetter Getter;
};

class EDITOR_API SWidget : public TSharedFromThis<SWidget> {
 public:
  virtual ~SWidget() = default;
  virtual FString GetTypeName() const = 0;
};

// A widget's slot in a box: how it is sized and its padding.
struct EDITOR_API FBoxSlot {
  enum class ESize { Auto, Fill };
  ESize SizeRule = ESize::Fill;
  float FillFactor = 1.0f;
  FMargin SlotPadding;
  TSharedPtr<SWidget> Content;
};

template <typename Box>
class TBoxSlotBuilder {
 public:
  TBoxSlotBuilder& AutoHeight() {
    Slot.SizeRule = FBoxSlot::ESize::Auto;
    return *this;
  }
  TBoxSlotBuilder& AutoWidth() { return AutoHeight(); }
  TBoxSlotBuilder& FillHeight(float F) {
    Slot.SizeRule = FBoxSlot::ESize::Fill;
    Slot.FillFactor = F;
    return *this;
  }
  TBoxSlotBuilder& FillWidth(float F) { return FillHeight(F); }
  TBoxSlotBuilder& Padding(const FMargin& M) {
    Slot.SlotPadding = M;
    return *this;
  }
  TBoxSlotBuilder& Padding(float L, float T, float R, float B) { return Padding(FMargin(L, T, R, B)); }
  TBoxSlotBuilder& VAlign(int) { return *this; }
  TBoxSlotBuilder& HAlign(int) { return *this; }
  TBoxSlotBuilder& operator[](const TSharedRef<SWidget>& Content) {
    Slot.Content = Content;
    return *this;
  }
  FBoxSlot Slot;
};

template <typename Self>
class TBoxPanel : public SWidget {
 public:
  using FSlot = TBoxSlotBuilder<Self>;
  static FSlot Slot() { return FSlot(); }
  const TArray<FBoxSlot>& GetSlots() const { return Slots; }
  TArray<FBoxSlot> Slots;
};

class EDITOR_API SVerticalBox : public TBoxPanel<SVerticalBox> {
 public:
  FString GetTypeName() const override { return TEXT("SVerticalBox"); }
};
class EDITOR_API SHorizontalBox : public TBoxPanel<SHorizontalBox> {
 public:
  FString GetTypeName() const override { return TEXT("SHorizontalBox"); }
};

class EDITOR_API STextBlock : public SWidget {
 public:
  FString GetTypeName() const override { return TEXT("STextBlock"); }
  FText GetText() const { return Text.Get(); }
  TAttribute<FText> Text;
  float MinDesiredWidth = 0;
  bool bAutoWrapText = false;
};

// The declarative form SNew(T) + T::Slot()[...] and SNew(STextBlock).Text(...).
template <typename T>
class TWidgetBuilder {
 public:
  TWidgetBuilder() : Widget(std::make_shared<T>()) {}
  template <typename B = T>
  requires std::is_base_of_v<TBoxPanel<B>, B> TWidgetBuilder& operator+(const TBoxSlotBuilder<B>& Slot) {
    Widget->Slots.Add(Slot.Slot);
    return *this;
  }
  TWidgetBuilder& Text(const TAttribute<FText>& Text) {
    Widget->Text = Text;
    return *this;
  }
  template <typename C, typename M, typename... Extra>
  TWidgetBuilder& Text_Raw(C* Object, M Method, Extra... Payload) {
    Widget->Text = TAttribute<FText>::Create(TAttribute<FText>::FGetter::CreateRaw(Object, Method, Payload...));
    return *this;
  }
  template <typename F>
  TWidgetBuilder& Text_Lambda(F Function) {
    Widget->Text = TAttribute<FText>::CreateLambda(std::move(Function));
    return *this;
  }
  TWidgetBuilder& MinDesiredWidth(float W) {
    Widget->MinDesiredWidth = W;
    return *this;
  }
  TWidgetBuilder& AutoWrapText(bool b) {
    Widget->bAutoWrapText = b;
    return *this;
  }
  operator TSharedRef<SWidget>() const { return TSharedRef<SWidget>(Widget); }
  operator TSharedRef<T>() const { return TSharedRef<T>(Widget); }
  std::shared_ptr<T> Widget;
};
#define SNew(WidgetType) TWidgetBuilder<WidgetType>()

class EDITOR_API SWindow : public SWidget {
 public:
  FString GetTypeName() const override { return TEXT("SWindow"); }
};

class EDITOR_API FSlateApplication {
 public:
  static bool IsInitialized();
  static FSlateApplication& Get();
  // The open modal window, or null.
  TSharedPtr<SWindow> GetActiveModalWindow() const;
};

// ---- styles, notifications ----

struct EDITOR_API FSlateBrush {
  FName ResourceName;
};

class EDITOR_API FAppStyle {
 public:
  // The editor style's brush of that name; the same object for the same name.
  static const FSlateBrush* GetBrush(const FName& Name);
  static const FName& GetAppStyleSetName();
};

class EDITOR_API FRevisionControlStyleManager {
 public:
  static const FName& GetStyleSetName();
};

struct EDITOR_API FNotificationInfo {
  explicit FNotificationInfo(const FText& Text) : Text(Text) {}
  TAttribute<FText> Text;
  TAttribute<FText> SubText;
  const FSlateBrush* Image = nullptr;
  float FadeInDuration = 0.5f;
  float FadeOutDuration = 2.0f;
  float ExpireDuration = 1.0f;
  bool bFireAndForget = true;
  bool bUseThrobber = true;
  bool bUseSuccessFailIcons = true;
  bool bUseLargeFont = true;
  FString HyperlinkText;
};

class EDITOR_API SNotificationItem : public SWidget {
 public:
  FString GetTypeName() const override { return TEXT("SNotificationItem"); }
};

class EDITOR_API FSlateNotificationManager {
 public:
  static FSlateNotificationManager& Get();
  // Shown from the game thread's next frame; may be called from any thread.
  void QueueNotification(FNotificationInfo* Info);
  TSharedPtr<SNotificationItem> AddNotification(const FNotificationInfo& Info);
};
