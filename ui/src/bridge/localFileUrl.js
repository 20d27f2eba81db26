// The address under which the shell serves a file on disk to the page: the shell's base for
// local files followed by the whole absolute path percent-encoded as one piece, so spaces,
// accents, "#", "?" and "%" in a file name reach the shell as they are. The base is the
// loopback HTTP form that the web view's media player can load (the shell gives it as
// `window.kelvoroLocalFileBase`); without it, the "asset:" scheme. Only files the core has
// allowed (the temporary folder, and a tab's granted source) are served; the rest is refused.
export const ASSET_SCHEME_BASE = "asset://localhost/";

export function localFileBase() {
  const base = globalThis.kelvoroLocalFileBase;
  return typeof base === "string" && base !== "" ? base : ASSET_SCHEME_BASE;
}

export function localFileUrl(path, base = localFileBase()) {
  if (typeof path !== "string" || path === "") throw new TypeError("localFileUrl needs a file path");
  return `${base}${encodeURIComponent(path)}`;
}
