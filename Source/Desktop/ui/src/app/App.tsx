// The root view: menu bar, banners, the current page's layout, the drag ghost and the open dialog.
import { useCallback, useEffect, useRef, useState } from "react";
import { BannerList } from "../banners/BannerList";
import { ServiceBanner, ServiceNotices, SignInBanner, StorageBanner } from "../banners/StatusBanners";
import { DragGhost, LayoutView } from "../layout/LayoutView";
import { isPageId, type PageId } from "../layout/layoutTree";
import { useWindowLayout } from "../layout/useWindowLayout";
import { useDaemon } from "../state/DaemonProvider";
import { useSession } from "../state/SessionProvider";
import { useSettings } from "../state/SettingsProvider";
import { watchTransfers } from "../state/transfers";
import { HoldsPage } from "../ui/pageInert";
import { dialogView, type DialogId } from "./dialogs";
import { installDocumentBehaviour } from "./documentBehaviour";
import { MenuBar } from "./MenuBar";
import { allowedPages, guardedPage, pageNeedsConnection } from "./pages";

const DIALOG_IDS: DialogId[] = ["connections", "account", "settings", "help"];

export function App() {
  const { connected, generation } = useDaemon();
  const { signedIn, hasWorkspace, isAdmin, organizationEnabled, serverName, refresh, account, prefs } = useSession();
  const { showServerNames } = useSettings();
  const w = useWindowLayout();
  const [dialog, setDialog] = useState<DialogId | null>(null);
  const firstConnectionSeen = useRef(false);
  // Where the pointer is during a panel drag; none until it first moves, so no ghost shows at a stale spot.
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);

  useEffect(() => watchTransfers(), []);
  useEffect(() => installDocumentBehaviour(), []);
  useEffect(() => refresh(), [w.page, refresh]);

  useEffect(() => {
    if (!connected || firstConnectionSeen.current) return;
    firstConnectionSeen.current = true;
    if (!signedIn) setDialog("connections");
  }, [connected, signedIn]);

  useEffect(() => {
    const next = guardedPage(w.page, signedIn, organizationEnabled, isAdmin);
    if (next !== w.page) w.setPage(next);
  }, [w.page, w.setPage, signedIn, organizationEnabled, isAdmin]);

  // A page a dialog asks for (the administration page once a server is set up) is taken once the session
  // knows the account and the preferences: until then the guard above would send it back to `revision`.
  const [wanted, setWanted] = useState<PageId | null>(null);
  const switchPage = useCallback((next: string) => {
    if (isPageId(next)) setWanted(next);
  }, []);
  const choosePage = useCallback(
    (next: string) => {
      setWanted(null);
      w.setPage(next);
    },
    [w.setPage],
  );
  const sessionKnown = signedIn && account !== null && prefs !== null;
  useEffect(() => {
    if (!wanted || !sessionKnown) return;
    setWanted(null);
    if (guardedPage(wanted, signedIn, organizationEnabled, isAdmin) === wanted) w.setPage(wanted);
  }, [wanted, sessionKnown, signedIn, organizationEnabled, isAdmin, w.setPage]);

  const dragging = w.dragState !== null;
  const { endDrag } = w;
  useEffect(() => {
    if (!dragging) return;
    const up = () => endDrag();
    const move = (e: MouseEvent) => setPointer({ x: e.clientX, y: e.clientY });
    window.addEventListener("mouseup", up);
    window.addEventListener("mousemove", move);
    return () => {
      window.removeEventListener("mouseup", up);
      window.removeEventListener("mousemove", move);
      setPointer(null);
    };
  }, [dragging, endDrag]);

  const openDialog = useCallback((id: string) => {
    if ((DIALOG_IDS as string[]).includes(id)) setDialog(id as DialogId);
  }, []);
  const closeDialog = useCallback(() => setDialog(null), []);

  const needsConnection = pageNeedsConnection(w.page, signedIn, hasWorkspace);
  let area: React.ReactNode = null;
  if (!connected && generation === 0) area = null;
  else if (needsConnection && !signedIn) area = null;
  else if (needsConnection) {
    area = (
      <div className="workspace-empty">
        <div className="workspace-empty-label">You don't have a project selected.</div>
        <div className="workspace-empty-hint">Click the globe to pick or join a project.</div>
        <button type="button" className="workspace-empty-action" onClick={() => setDialog("connections")}>
          <img src="assets/globe.svg" alt="" />
          Open Projects
        </button>
      </div>
    );
  } else {
    area = <LayoutView node={w.layout} ops={w} />;
  }

  const Dialog = dialog ? dialogView(dialog) : undefined;
  return (
    <div className="app">
      <MenuBar
        page={w.page}
        allowed={allowedPages(signedIn, organizationEnabled, isAdmin)}
        onPage={choosePage}
        needsConnection={needsConnection}
        visibility={w.visibility}
        onToggle={w.toggleVisible}
        showServerNames={showServerNames}
        signedIn={signedIn}
        serverName={serverName}
        openDialog={openDialog}
      />
      <ServiceBanner />
      <SignInBanner />
      <StorageBanner />
      <ServiceNotices />
      <BannerList openDialog={openDialog} />
      <div className="layout-root">{area}</div>
      {w.dragState && pointer && <DragGhost panelId={w.dragState.panelId} x={pointer.x} y={pointer.y} />}
      {Dialog && (
        // The page is held while the dialog draws its frame: one waiting for its data draws nothing yet.
        <HoldsPage.Provider value={true}>
          <Dialog onClose={closeDialog} onResetWindows={w.resetWindows} onSwitchPage={switchPage} />
        </HoldsPage.Provider>
      )}
    </div>
  );
}
