import { plural } from "../format/format";

export interface ProjectEntry {
  id: string;
  name: string;
  memberCount?: number;
  headRevision?: number;
}

interface Props {
  project: ProjectEntry;
  root: string | null;
  missing: boolean;
  isActive: boolean;
  onOpen(): void;
  onLink(): void;
  onLocate(): void;
}

export function ProjectRow({ project, root, missing, isActive, onOpen, onLink, onLocate }: Props) {
  const linked = root !== null;
  const path = missing ? "Folder not found" : (root ?? "No workspace folder chosen");
  return (
    <div className={`project-row${isActive ? " project-row--active" : ""}`} data-project={project.name}>
      <span
        className={`project-row-dot${linked ? " project-row-dot--linked" : ""}`}
        title={linked ? "Workspace folder linked" : "No workspace folder"}
      />
      <div className="project-row-fields">
        <div className="project-row-name">{project.name}</div>
        <div className={`project-row-path${linked && !missing ? "" : " project-row-path--none"}`} title={root ?? undefined}>
          {path}
        </div>
        <div className="project-row-subtext">
          {plural(project.memberCount ?? 0, "member")} · revision {project.headRevision ?? 0}
        </div>
      </div>
      {missing ? (
        <button type="button" className="project-row-action" onClick={onLocate}>
          Locate Folder…
        </button>
      ) : linked ? (
        <button type="button" className="project-row-action project-row-action--primary" disabled={isActive} onClick={onOpen}>
          {isActive ? "Opened" : "Open Project"}
        </button>
      ) : (
        <button type="button" className="project-row-action" onClick={onLink}>
          Link Workspace
        </button>
      )}
    </div>
  );
}
