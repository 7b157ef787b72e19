// A project's lasting and one-time invite codes, shown in groups of four, with copy and replace.
import { useEffect, useState } from "react";
import { apiPath } from "../service/apiPath";
import { rejectionText } from "../service/errors";
import { tellLateFailure } from "../service/lateFailure";
import { useAlive } from "../service/useAlive";
import type { ServerApi } from "../service/serverApi";
import { shell } from "../shell/shell";
import { SettingRow } from "../ui/SettingRow";
import { groupedCode } from "./inviteCodes";
import type { AdminProject } from "./ProjectBox";

interface Codes {
  permanent?: string;
  temporary?: string;
}

// `server` is the one the codes are read from, named by a failure told after the codes were left.
export function InviteCodes({ project, api, server }: { project: AdminProject; api: ServerApi; server?: string | null }) {
  const [codes, setCodes] = useState<Codes | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [renewing, setRenewing] = useState<"permanent" | "temporary" | null>(null);
  const shown = useAlive();

  useEffect(() => {
    let live = true;
    api<Codes>("GET", apiPath("admin", "projects", project.id, "invites")).then(
      (c) => live && setCodes(c ?? {}),
      (e) => live && setReadError(rejectionText(e)),
    );
    return () => {
      live = false;
    };
  }, [api, project.id]);

  if (readError) {
    return (
      <SettingRow label="Codes">
        <span className="bl-err">{readError}</span>
      </SettingRow>
    );
  }
  if (!codes) return null;

  // One new code at a time: a second press would replace the code the first one is about to show.
  const renew = async (kind: "permanent" | "temporary") => {
    if (renewing) return;
    setRenewing(kind);
    setError(null);
    try {
      const answer = await api<{ code?: string }>("POST", apiPath("admin", "projects", project.id, "invites", kind));
      setCodes((c) => ({ ...c, [kind]: answer?.code ?? "" }));
    } catch (e) {
      // Once the box was folded or the panel left, the old code is still the one that works: the page's
      // notices say so, or it would be taken as replaced.
      if (shown.current) setError(rejectionText(e));
      else tellLateFailure(kind === "permanent" ? `Replacing the lasting code of ${project.name}` : `Making a new one-time code for ${project.name}`, e, server);
    } finally {
      setRenewing(null);
    }
  };
  const copy = (code: string) => {
    shell()
      .writeClipboardText(code)
      .catch(() => {});
  };
  const row = (label: string, kind: "permanent" | "temporary") => {
    const code = codes[kind];
    const used = kind === "temporary" && !code;
    return (
      <SettingRow label={label}>
        {used ? (
          <>
            <span className="admin-code admin-code--used">Used</span>
            <button type="button" className="bl-btn" disabled={renewing !== null} onClick={() => void renew(kind)}>
              Make New Code
            </button>
          </>
        ) : (
          <>
            <span className="admin-code">{groupedCode(code)}</span>
            <button type="button" className="bl-btn" onClick={() => copy(code ?? "")}>
              Copy
            </button>
            <button type="button" className="bl-btn" disabled={renewing !== null} onClick={() => void renew(kind)}>
              Replace
            </button>
          </>
        )}
      </SettingRow>
    );
  };
  return (
    <>
      {row("Lasting Code", "permanent")}
      {row("One-time Code", "temporary")}
      {error && (
        <SettingRow label="">
          <span className="bl-err">{error}</span>
        </SettingRow>
      )}
    </>
  );
}
