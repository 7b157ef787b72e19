// Server API paths built from segments, each one URI-encoded, so an id holding "/", "?", "#" or "%" stays
// one segment of the path it was meant for. Empty, "." and ".." segments would name another path once the
// path is normalised, so they are refused.
export function apiPath(...segments: (string | number)[]): string {
  return (
    "/api/" +
    segments
      .map((segment) => {
        const text = String(segment);
        if (text === "" || text === "." || text === "..") throw { message: `"${text}" can't be part of a server path.` };
        return encodeURIComponent(text);
      })
      .join("/")
  );
}
