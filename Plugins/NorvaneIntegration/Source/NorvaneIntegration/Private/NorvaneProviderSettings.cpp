// What the provider shows in the editor's own interface: the settings panel, the status text and
// notifications.
#include "Async/Async.h"
#include "Framework/Notifications/NotificationManager.h"
#include "NorvaneProvider.h"
#include "Styling/AppStyle.h"
#include "Widgets/Notifications/SNotificationList.h"
#include "Widgets/SBoxPanel.h"
#include "Widgets/Text/STextBlock.h"

// Fills the provider's part of the editor's interface with read-only connection details, a status
// line and pop-up notifications. Each settings row ties a fixed label to GetSettingsField, so its
// value is read from DaemonClient again whenever Slate evaluates the text, and the panel follows
// the connection without being rebuilt. GetStatusText takes its line from the same client, with a
// fixed text when there is none. ShowToast uses no provider state and moves its work to the game
// thread.
#define LOCTEXT_NAMESPACE "Norvane"

TSharedRef<SWidget> FNorvaneProvider::MakeSettingsWidget() const {
  return SNew(SVerticalBox) +
         SVerticalBox::Slot()
             .AutoHeight()[MakeSettingsRow(LOCTEXT("Norvane_Server", "Server"), ESettingsField::Server)] +
         SVerticalBox::Slot()
             .AutoHeight()[MakeSettingsRow(LOCTEXT("Norvane_User", "Signed in as"), ESettingsField::User)] +
         SVerticalBox::Slot()
             .AutoHeight()[MakeSettingsRow(LOCTEXT("Norvane_Project", "Project"), ESettingsField::Project)] +
         SVerticalBox::Slot()
             .AutoHeight()[MakeSettingsRow(LOCTEXT("Norvane_Workspace", "Workspace"), ESettingsField::Workspace)] +
         SVerticalBox::Slot().AutoHeight().Padding(
             0, 10, 0,
             0)[SNew(STextBlock)
                    .Text(LOCTEXT("Norvane_SettingsNote",
                                  "Signing in and linking workspaces are done in the Norvane app, or with the "
                                  "'norvane' command line."))
                    .AutoWrapText(true)];
}

// The value is bound through a raw pointer, which does not keep the provider alive, so the
// provider must outlive the widget. The label's minimum width of 90 lines up the values of rows
// with short labels.
TSharedRef<SWidget> FNorvaneProvider::MakeSettingsRow(const FText& Label, ESettingsField Field) const {
  return SNew(SHorizontalBox) +
         SHorizontalBox::Slot().AutoWidth().Padding(0, 2, 8, 2)[SNew(STextBlock).Text(Label).MinDesiredWidth(90)] +
         SHorizontalBox::Slot().FillWidth(1.0f).Padding(
             0, 2, 0, 2)[SNew(STextBlock).Text_Raw(this, &FNorvaneProvider::GetSettingsField, Field)];
}

FText FNorvaneProvider::GetSettingsField(ESettingsField Field) const {
  FString Value;
  if (DaemonClient.IsValid()) {
    FString Project, Host, User;
    DaemonClient->GetWelcomeInfo(Project, Host, User);
    switch (Field) {
      case ESettingsField::Server:
        Value = Host;
        break;
      case ESettingsField::User:
        Value = User;
        break;
      case ESettingsField::Project:
        Value = Project;
        break;
      case ESettingsField::Workspace:
        Value = DaemonClient->GetWorkspace();
        break;
    }
  }
  // A missing client and a field that is still empty both end here, so a row shows a dash and
  // never a blank.
  if (Value.IsEmpty()) return LOCTEXT("Norvane_Unset", "\u2014");
  return FText::FromString(Value);
}

FText FNorvaneProvider::GetStatusText() const {
  if (DaemonClient.IsValid()) return FText::FromString(DaemonClient->GetStatusText());
  return LOCTEXT("Norvane_NotStarted", "Norvane is not running.");
}

// The text is captured by value because the caller's reference may be gone by the time the game
// thread runs the task.
void FNorvaneProvider::ShowToast(const FText& Text, bool bSuccess, float Seconds) {
  AsyncTask(ENamedThreads::GameThread, [Text, bSuccess, Seconds] {
    // The notification manager takes ownership of this object once it is queued, so it must not be
    // deleted here.
    auto* Info = new FNotificationInfo(Text);
    Info->ExpireDuration = Seconds;
    Info->bFireAndForget = true;
    Info->Image = FAppStyle::GetBrush(bSuccess ? FName(TEXT("NotificationList.SuccessImage"))
                                               : FName(TEXT("NotificationList.FailImage")));
    FSlateNotificationManager::Get().QueueNotification(Info);
  });
}

#undef LOCTEXT_NAMESPACE
