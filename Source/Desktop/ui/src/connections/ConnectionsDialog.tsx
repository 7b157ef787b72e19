// The dialog "connections": the projects of the signed-in server, the countdown of a throttled
// remembered sign-in, or signing in.
import { useState } from "react";
import { useAlive } from "../service/useAlive";
import type { DialogProps } from "../app/dialogs";
import { useDaemon } from "../state/DaemonProvider";
import { useSession } from "../state/SessionProvider";
import { chooseSession, visibleWorkspaces } from "../state/workspaces";
import { hostWithoutScheme } from "./handles";
import { ProjectsSheet } from "./ProjectsSheet";
import { ReconnectingDialog } from "./ReconnectingDialog";
import { SignInDialog } from "./SignInDialog";

export function ConnectionsDialog({ onClose, onSwitchPage }: Pick<DialogProps, "onClose" | "onSwitchPage">) {
  const daemon = useDaemon();
  const session = useSession();
  const [someoneElse, setSomeoneElse] = useState(false);
  const open = useAlive();
  // The session's own entry of its server: a server may list several people, and the workspace's one is
  // the session's.
  const chosen = chooseSession(daemon.servers, daemon.workspaces, daemon.current, daemon.turnedTo).entry;
  const entry = chosen?.host === session.server ? chosen : null;

  if (session.signedIn) return <ProjectsSheet onClose={onClose} />;
  if (entry?.remembered && session.retryAfter && !someoneElse) {
    return (
      <ReconnectingDialog
        host={entry.host}
        user={entry.user}
        retryAfter={session.retryAfter}
        onSignInAsSomeoneElse={() => setSomeoneElse(true)}
        onClose={onClose}
      />
    );
  }

  async function signedIn({ setUp, origin }: { setUp: boolean; origin: string }) {
    const lists = await daemon.reload();
    // Signed in there as someone else, the current workspace is hidden: the page would fall back to the
    // first workspace shown, which may be another server's. It turns to the server signed in to instead.
    const hidden =
      lists !== null && daemon.current !== null && !visibleWorkspaces(lists.servers, lists.workspaces).some((w) => w.root === daemon.current);
    if (lists && (origin !== session.server || hidden)) daemon.turnTo(origin, lists);
    if (setUp) {
      onSwitchPage("administration");
      // Closing is for this dialog only: once it was closed, another dialog may be open in its place.
      if (open.current) onClose();
    }
  }

  return (
    <SignInDialog
      key={someoneElse ? "someone-else" : "remembered"}
      initialHost={hostWithoutScheme(entry?.host)}
      initialHandle={someoneElse ? "" : (entry?.user ?? "")}
      onSignedIn={(result) => void signedIn(result)}
      onClose={onClose}
    />
  );
}
