// The organisation page's people, online first, with their local times and status lines; the user's own
// status line is edited in place.
import { useEffect, useRef, useState } from "react";
import { useClock } from "../format/useClock";
import { UserAvatar } from "../format/UserAvatar";
import { useApi } from "../service/useApi";
import { usePeople, type Member } from "../state/PeopleProvider";
import { useSession } from "../state/SessionProvider";
import { useSettings } from "../state/SettingsProvider";
import { displayNameOf, localTimeIn, memberGroups, statusToSend } from "./memberRules";

function OwnStatus({ current, onCommit }: { current: string; onCommit(text: string): void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(current);
  // Escape closes the field; the blur that follows must not commit.
  const cancelled = useRef(false);
  if (!editing) {
    return (
      <div
        className="member-status member-status--editable"
        title="Click to change your status"
        onClick={() => {
          cancelled.current = false;
          setText(current);
          setEditing(true);
        }}
      >
        {current || "Set a status…"}
      </div>
    );
  }
  const commit = () => {
    setEditing(false);
    if (!cancelled.current) onCommit(text);
    cancelled.current = true;
  };
  return (
    <input
      className="member-status member-status--editing"
      aria-label="Your status"
      value={text}
      autoFocus
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          e.stopPropagation();
          cancelled.current = true;
          setEditing(false);
        }
      }}
    />
  );
}

export function MembersPanel() {
  const { members, loaded, server, refresh } = usePeople();
  const session = useSession();
  const { showMemberTimezones } = useSettings();
  const api = useApi();
  const now = useClock();
  const [search, setSearch] = useState("");
  const me = session.account?.handle ?? null;

  useEffect(() => refresh(), [refresh]);

  const sendStatus = async (typed: string, member: Member) => {
    const next = statusToSend(typed, member.statusLine);
    if (next === null) return;
    try {
      await api("PATCH", "/api/account", { statusLine: next });
    } catch {
      // The reload shows what the server holds.
    }
    refresh();
    session.refresh();
  };

  const groups = memberGroups(members, search, me);
  return (
    <div className="members-container">
      <div className="dk-toolbar">
        <img className="dk-icon" src="assets/search.svg" alt="" />
        <input
          className="dk-field members-search"
          placeholder="Search"
          aria-label="Search members"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      <div className="members-list">
        {!loaded && members.length === 0 && <div className="members-loading dk-muted">Loading members…</div>}
        {groups.map((group) => (
          <div key={group.label} className="members-group" data-group={group.label}>
            <div className="members-group-head">
              <span>{group.label}</span>
              <span className="members-group-count">{group.members.length}</span>
            </div>
            {group.members.map((member) => {
              const own = !!me && member.handle.toLowerCase() === me.toLowerCase();
              const time = showMemberTimezones ? localTimeIn(member.timezone, now) : null;
              const status = typeof member.statusLine === "string" ? member.statusLine : "";
              return (
                <div
                  key={member.handle}
                  className={`member-row${member.online === true ? "" : " member-row--offline"}`}
                  title={member.handle}
                  data-handle={member.handle}
                >
                  <div className="member-avatar">
                    <UserAvatar server={server} handle={member.handle} hasAvatar={member.hasAvatar === true} size={28} />
                    <span
                      className={`member-pip${member.online === true ? " member-pip--online" : ""}`}
                      role="img"
                      aria-label={member.online === true ? "Online" : "Offline"}
                    />
                  </div>
                  <div className="member-name">
                    {displayNameOf(member)}
                    {own && <span className="member-you-tag"> (you)</span>}
                  </div>
                  <div className="member-time">{time ?? ""}</div>
                  {own ? (
                    <OwnStatus current={status} onCommit={(t) => void sendStatus(t, member)} />
                  ) : (
                    <div className="member-status">{status || "—"}</div>
                  )}
                </div>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}
