// The rectangle the core places a native view in: CSS pixels relative to the web view.
export const FALLBACK_RECT = Object.freeze({ x: 0, y: 0, width: 800, height: 600 });

export function rectOf(element) {
  if (!element || !element.isConnected) return { ...FALLBACK_RECT };
  const r = element.getBoundingClientRect();
  return { x: r.left, y: r.top, width: Math.max(r.width, 1), height: Math.max(r.height, 1) };
}
