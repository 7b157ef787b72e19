// The repository panel's header button that opens its list of changes: the panel selects every changed
// file of the workspace when the store's counter moves.
import { useSettings } from "../state/SettingsProvider";
import { setRepositoryView, useRepositoryView } from "./repositoryView";

const LABEL = "List Changes";

export function ListChangesButton() {
  const { listChangesHint } = useSettings();
  const { hasPendingChanges } = useRepositoryView();
  const highlight = listChangesHint && hasPendingChanges === true;
  return (
    <button type="button" className="panel-header-menu" onClick={() => setRepositoryView((v) => ({ listChanges: v.listChanges + 1 }))}>
      {LABEL}
      {highlight && (
        <span className="panel-header-shimmer" aria-hidden="true">
          {LABEL}
        </span>
      )}
    </button>
  );
}
