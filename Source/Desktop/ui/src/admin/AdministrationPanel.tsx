// The administration frame: a side bar of categories with counts and a search field, and the chosen
// category's panel, whose buttons go into the side bar's footer slot.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApi } from "../service/useApi";
import { useLimits } from "../state/LimitsProvider";
import { useSession } from "../state/SessionProvider";
import { writeStored } from "../state/storage";
import { FooterButtons, FooterSlot } from "../ui/FooterButtons";
import { adminDevicesView } from "./adminDevices";
import { BackupsPanel } from "./BackupsPanel";
import { ADMIN_CATEGORY_GROUPS, ADMIN_CATEGORY_KEY, storedAdminCategory, type AdminCategoryId } from "./categories";
import { PreferencesPanel } from "./PreferencesPanel";
import { ProjectsAdminPanel } from "./ProjectsAdminPanel";
import { StoragePanel } from "./StoragePanel";
import { UsersPanel } from "./UsersPanel";
import { useLatestRead } from "../service/useLatestRead";

type Counts = Partial<Record<"users" | "devices" | "projects", number>>;

function AdminDevicesView({ filter, onChanged }: { filter: string; onChanged(): void }) {
  const [generation, setGeneration] = useState(0);
  const View = adminDevicesView();
  return (
    <>
      {View ? <View key={generation} filter={filter} onChanged={onChanged} /> : <div className="admin-note">Devices can't be shown here.</div>}
      <FooterButtons>
        <button type="button" className="bl-btn bl-btn--wide" onClick={() => setGeneration((g) => g + 1)}>
          Refresh
        </button>
      </FooterButtons>
    </>
  );
}

export function AdministrationPanel() {
  const api = useApi();
  const { server } = useSession();
  const { refreshLimits } = useLimits();
  const [chosen, setChosen] = useState<AdminCategoryId>(() => storedAdminCategory());
  const [search, setSearch] = useState("");
  // The counts are kept with the server they were read from: another server's are never shown.
  const [read, setRead] = useState<{ server: string | null | undefined; counts: Counts }>({ server, counts: {} });
  // The person whose devices are shown is one of the server they were chosen on: another server's devices
  // are not filtered by that handle.
  const [shownDevicesOf, setShownDevicesOf] = useState<{ server: string | null | undefined; handle: string }>({ server, handle: "" });
  const deviceFilter = shownDevicesOf.server === server ? shownDevicesOf.handle : "";
  const setDeviceFilter = (handle: string) => setShownDevicesOf({ server, handle });
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  const begin = useLatestRead();
  // The server the panel shows now, as last drawn.
  const current = useRef(server);
  useLayoutEffect(() => {
    current.current = server;
  }, [server]);

  // Only the newest counts are kept: the counts read before a change may answer after those read after it.
  // A change to a former server that answers late asks nothing: a read begun for it would drop the
  // current server's counts, which are newer.
  const loadCounts = useCallback(() => {
    if (current.current !== server) return;
    const latest = begin();
    const count = <T,>(path: string, pick: (body: T) => number | undefined) =>
      api<T>("GET", path).then(pick, () => undefined);
    void Promise.all([
      count<{ users?: { removed?: boolean }[] }>("/api/admin/users", (b) => b.users?.filter((u) => u.removed !== true).length),
      count<{ devices?: unknown[] }>("/api/devices?all=true", (b) => b.devices?.length),
      count<{ projects?: unknown[] }>("/api/admin/projects", (b) => b.projects?.length),
    ]).then(([users, devices, projects]) => {
      if (latest()) setRead({ server, counts: { users, devices, projects } });
    });
  }, [api, begin, server]);
  const counts: Counts = read.server === server ? read.counts : {};

  useEffect(() => {
    refreshLimits();
    loadCounts();
  }, [loadCounts, refreshLimits]);

  const choose = (id: AdminCategoryId) => {
    setChosen(id);
    setSearch("");
    writeStored(ADMIN_CATEGORY_KEY, id);
  };

  const shown: AdminCategoryId = search.trim() !== "" ? "server" : chosen;

  let content;
  if (shown === "server") content = <PreferencesPanel query={search} />;
  else if (shown === "users")
    content = (
      <UsersPanel
        onChanged={loadCounts}
        onShowDevices={(handle) => {
          setDeviceFilter(handle);
          choose("devices");
        }}
      />
    );
  else if (shown === "devices") content = <AdminDevicesView filter={deviceFilter} onChanged={loadCounts} />;
  else if (shown === "projects") content = <ProjectsAdminPanel onChanged={loadCounts} />;
  else if (shown === "backups") content = <BackupsPanel onChanged={loadCounts} />;
  else content = <StoragePanel />;

  return (
    <FooterSlot.Provider value={slot}>
      <div className="admin-panel">
        <nav className="admin-side" aria-label="Administration categories">
          <label className="bl-search">
            <img src="assets/search.svg" alt="" />
            <input
              type="search"
              placeholder="Search"
              aria-label="Search preferences"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          {ADMIN_CATEGORY_GROUPS.map((group) => (
            <div key={group[0].id} className="admin-cgroup" role="tablist" aria-orientation="vertical">
              {group.map((c) => {
                const count = counts[c.id as keyof Counts];
                return (
                  <button
                    key={c.id}
                    type="button"
                    role="tab"
                    aria-selected={shown === c.id}
                    onClick={() => {
                      if (c.id === "devices") setDeviceFilter("");
                      choose(c.id);
                    }}
                  >
                    <img src={`assets/${c.icon}.svg`} alt="" />
                    <span>{c.label}</span>
                    {count !== undefined && <span className="admin-count">{count}</span>}
                  </button>
                );
              })}
            </div>
          ))}
          <div className="admin-side-bottom" ref={setSlot} />
        </nav>
        {/* A category is drawn afresh for another server: what it read and what was edited belong to the
            former one, and acting on them would change the new one. */}
        <div className="admin-content" role="tabpanel" key={server ?? ""}>
          {content}
        </div>
      </div>
    </FooterSlot.Provider>
  );
}
