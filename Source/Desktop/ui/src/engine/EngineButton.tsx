// The repository panel's button that installs, updates or removes the engine plug-in of the workspace's
// game project, with its dialogs.
import { useLayoutEffect, useRef, useState } from "react";
import { useDaemon } from "../state/DaemonProvider";
import { engineCliStatus, type CliStatus } from "../state/engine";
import { useEngine } from "../state/EngineProvider";
import { useSession } from "../state/SessionProvider";
import { useSettings } from "../state/SettingsProvider";
import { holdPageInert } from "../ui/pageInert";
import { CliDialog } from "./CliDialog";
import { buttonLabel, type EngineStatus } from "./engineRules";
import { InstalledDialog } from "./InstalledDialog";
import { InstallerDialog } from "./InstallerDialog";
import { MessageDialog } from "./MessageDialog";

type Open =
  | { kind: "none" }
  | { kind: "cli"; status: CliStatus | null }
  | { kind: "installer"; status: EngineStatus; workspace: string }
  | { kind: "installed"; status: EngineStatus; workspace: string }
  | { kind: "message"; text: string };

export function EngineButton() {
  const engine = useEngine();
  const { signedIn } = useSession();
  const { current } = useDaemon();
  const { listChangesHint } = useSettings();
  const [open, setOpen] = useState<Open>({ kind: "none" });
  const [busy, setBusy] = useState(false);
  // What the page holds now, for the steps that go on after an answer: the workspace may have changed
  // while the command-line program was checked or installed.
  const latest = useRef({ engine, signedIn, current });
  latest.current = { engine, signedIn, current };
  const opening = useRef(0);

  // While one of its dialogs is open the page behind takes no keyboard (given back before the focus returns).
  const dialogShown = open.kind !== "none";
  useLayoutEffect(() => (dialogShown ? holdPageInert() : undefined), [dialogShown]);

  if (!engine.enabled) return null;

  const status = engine.status as EngineStatus | null;
  const state = status?.state;
  const label = buttonLabel(state);
  const highlight = listChangesHint && (state === "available" || state === "outdated");

  // The status held for the workspace chosen now (read when none is held yet, or when asked to).
  // A status read that answers after a close, a newer press or a turn to another workspace opens nothing
  // for the workspace left; after a turn the one chosen now is opened instead.
  const openEngineDialog = async (readAgain = false): Promise<void> => {
    const call = ++opening.current;
    const now = latest.current;
    const workspace = now.current;
    let held = readAgain ? null : ((now.engine.status as EngineStatus | null) ?? null);
    if (!held) held = ((await now.engine.refresh()) as EngineStatus | null) ?? null;
    if (call !== opening.current) return;
    if (latest.current.current !== workspace) return openEngineDialog(readAgain);
    if (!held || !now.signedIn || !workspace) setOpen({ kind: "message", text: "Sign in and link a workspace folder first." });
    // The dialog keeps the workspace whose status it shows, even when the page's choice changes meanwhile.
    else if (held.state === "installed") setOpen({ kind: "installed", status: held, workspace });
    else setOpen({ kind: "installer", status: held, workspace });
  };

  const press = async () => {
    ++opening.current;
    setBusy(true);
    let cli: CliStatus | null = null;
    try {
      cli = (await engineCliStatus()) ?? null;
    } catch {
      cli = null;
    }
    setBusy(false);
    if (cli?.compatible === true) await openEngineDialog();
    else setOpen({ kind: "cli", status: cli });
  };

  const close = () => {
    ++opening.current;
    setOpen({ kind: "none" });
  };
  const refresh = () => engine.refresh();
  return (
    <>
      <button type="button" className="panel-header-menu engine-button" data-state={state ?? "none"} disabled={busy} onClick={press}>
        {label}
        {highlight && (
          <span className="panel-header-shimmer" aria-hidden="true">
            {label}
          </span>
        )}
      </button>
      {open.kind === "cli" && (
        <CliDialog
          status={open.status}
          onClose={close}
          onReady={() => openEngineDialog(true)}
        />
      )}
      {open.kind === "installer" && <InstallerDialog status={open.status} workspace={open.workspace} onClose={close} refresh={refresh} />}
      {open.kind === "installed" && <InstalledDialog status={open.status} workspace={open.workspace} onClose={close} refresh={refresh} />}
      {open.kind === "message" && <MessageDialog text={open.text} onClose={close} />}
    </>
  );
}
