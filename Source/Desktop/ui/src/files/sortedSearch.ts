// Binary search in lists sorted by code units, as the page keeps its paths.

// The first position whose key is not smaller than `text`.
export function lowerBound<T>(sorted: readonly T[], text: string, key: (item: T) => string): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (key(sorted[mid]) < text) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
