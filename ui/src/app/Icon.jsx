// The page's icon set (24 × 24 glyphs: filled paths take the icon's fill, outline paths are
// only stroked) and the drop glyph.
const filled = (d) => ({ d, outline: false });
const outline = (d) => ({ d, outline: true });

const GLYPHS = {
  play: [filled("M8 5v14l11-7z")],
  pause: [filled("M7 5h4v14H7zm6 0h4v14h-4z")],
  volume: [filled("M4 9v6h4l5 4V5L8 9z"), outline("M16 8.2a5 5 0 0 1 0 7.6M18.8 5.5a9 9 0 0 1 0 13")],
  muted: [filled("M4 9v6h4l5 4V5L8 9z"), outline("m17 9 5 5m0-5-5 5")],
  info: [{ circle: true, outline: true }, filled("M11 10h2v7h-2zm0-4h2v2h-2z")],
  convert: [outline("M7 7h10v4M17 17H7v-4"), outline("m14 4 3 3-3 3M10 20l-3-3 3-3")],
  sequence: [outline("M5 5h14v14H5z"), outline("M8 8h8v8H8zm-6 1v12h12M9 2h12v12")],
  checkerboard: [filled("M4 4h8v8H4zm8 8h8v8h-8z"), outline("M12 4h8v8h-8zM4 12h8v8H4z")],
  fullscreen: [outline("M4 9V4h5M20 9V4h-5M4 15v5h5m11-5v5h-5")],
  exitFullscreen: [outline("M9 4v5H4m11-5v5h5M9 20v-5H4m11 5v-5h5")],
  close: [outline("m6 6 12 12M18 6 6 18")],
  plus: [outline("M12 5v14M5 12h14")],
};

export const ICON_NAMES = Object.keys(GLYPHS);

export function Icon({ name }) {
  const shapes = GLYPHS[name] ?? [];
  return (
    <svg className="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {shapes.map((shape, i) =>
        shape.circle ? (
          <circle key={i} cx="12" cy="12" r="9" fill="none" />
        ) : (
          <path key={i} d={shape.d} fill={shape.outline ? "none" : undefined} />
        ),
      )}
    </svg>
  );
}

export function DropGlyph() {
  return (
    <svg viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <path d="M14 43v7h36v-7M32 12v29m-12-12 12 12 12-12" />
    </svg>
  );
}
