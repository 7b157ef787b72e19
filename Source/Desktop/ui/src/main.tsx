import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { registerDialog } from "./app/dialogs";
import { HelpDialog } from "./app/HelpDialog";
import { SettingsDialog } from "./app/SettingsDialog";
import { DaemonProvider } from "./state/DaemonProvider";
import { EngineProvider } from "./state/EngineProvider";
import { LimitsProvider } from "./state/LimitsProvider";
import { PeopleProvider } from "./state/PeopleProvider";
import { SessionProvider } from "./state/SessionProvider";
import { applyStoredTheme } from "./state/settings";
import { SettingsProvider } from "./state/SettingsProvider";
import "virtual:norvane-themes.css";
import "./styles/icons.css";
import "./styles/frame.css";
import "./styles/dialogs.css";
import "./styles/kit.css";
import "./styles/lists.css";
import "./styles/dialogLayouts.css";
import "./styles/admin.css";
import "./members/register";
import "./availability/register";
import "./engine/register";
import "./styles/connections.css";
import "./styles/account.css";
import "./styles/console.css";
import "./styles/history.css";
import "./styles/devices.css";
import "./connections/register";
import "./account/register";
import "./console/register";
import "./history/register";
import "./devices/register";
import "./admin/register";
import "./builds/register";
import "./repository/register";

registerDialog("settings", SettingsDialog);
registerDialog("help", HelpDialog);

// The stored theme is applied before the first frame.
applyStoredTheme();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <SettingsProvider>
      <DaemonProvider>
        <SessionProvider>
          <LimitsProvider>
            <PeopleProvider>
              <EngineProvider>
                <App />
              </EngineProvider>
            </PeopleProvider>
          </LimitsProvider>
        </SessionProvider>
      </DaemonProvider>
    </SettingsProvider>
  </StrictMode>,
);
