import { useEffect, useState } from "react";
import { FALLBACK_AVATAR, loadAvatar } from "./avatars";

interface Props {
  server?: string | null;
  handle?: string | null;
  hasAvatar?: boolean;
  src?: string;
  size?: number;
  className?: string;
}

export function UserAvatar({ server, handle, hasAvatar = true, src, size = 24, className }: Props) {
  const [loaded, setLoaded] = useState<{ key: string; url: string | null } | null>(null);
  const key = `${server ?? ""} ${handle ?? ""}`;
  const wanted = !src && !!server && !!handle && hasAvatar;

  useEffect(() => {
    if (!wanted) return;
    let alive = true;
    loadAvatar(server!, handle!).then((url) => alive && setLoaded({ key, url }));
    return () => {
      alive = false;
    };
  }, [wanted, server, handle, key]);

  const picture = src ?? (wanted && loaded?.key === key ? loaded.url : null);
  const classes = ["user-avatar", picture ? "" : "user-avatar--fallback", className ?? ""].filter(Boolean).join(" ");
  return <img className={classes} src={picture ?? FALLBACK_AVATAR} width={size} height={size} alt="" />;
}
