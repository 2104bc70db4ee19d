import { useEffect, useRef, useState, type RefObject } from 'react';

/** The value, settled for `ms` (search text waits 160 ms). */
export function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

/** Calls `onNear` when the end marker comes within `px` of the viewport (next page 800 px ahead). */
export function useNearEnd(marker: RefObject<Element | null>, px: number, onNear: () => void): void {
  const cb = useRef(onNear);
  cb.current = onNear;
  useEffect(() => {
    const el = marker.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const obs = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && cb.current(), { rootMargin: `0px 0px ${px}px 0px` });
    obs.observe(el);
    return () => obs.disconnect();
  }, [marker, px]);
}
