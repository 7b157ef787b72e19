// Draws the notice store: one line per notice that is not dismissed, errors first.
import { dismissNotice, useNotices } from "../service/notices";

export function BannerList({ openDialog }: { openDialog(id: string): void }) {
  const notices = useNotices();
  if (notices.length === 0) return null;
  return (
    <div className="app-banners">
      {notices.map((n) => (
        <div
          key={n.key}
          className={`app-banner app-banner--${n.level}`}
          role={n.level === "error" ? "alert" : "status"}
          data-key={n.key}
        >
          <span className="app-banner-text">{n.text}</span>
          {n.action && (
            <button
              type="button"
              className="app-banner-action"
              onClick={() => {
                const action = n.action!;
                if ("modal" in action) openDialog(action.modal);
                else action.run();
              }}
            >
              {n.action.label}
            </button>
          )}
          {n.dismissable && (
            <button type="button" className="app-banner-close" aria-label="Dismiss" title="Dismiss" onClick={() => dismissNotice(n.key)}>
              ✕
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
