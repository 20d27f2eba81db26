// Formatters of the media-information panel.

// The container's short name: the file's own extension when it has one, else the first name
// of the container list the probe reported.
export function containerLabel(container, fileName) {
  const extension = /\.([A-Za-z0-9]+)$/.exec(String(fileName ?? ""));
  if (extension) return extension[1].toLowerCase();
  const text = typeof container === "string" ? container : "";
  const first = text.split(",")[0].trim();
  return first !== "" ? first : text;
}

const DASH = "—";

export function formatFrameRate(fps) {
  if (typeof fps !== "number" || !Number.isFinite(fps) || fps <= 0) return DASH;
  if (Number.isInteger(fps)) return String(fps);
  return fps.toFixed(3).replace(/0+$/, "").replace(/\.$/, "");
}

const SIZE_UNITS = ["B", "KB", "MB", "GB"];

export function formatFileSize(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return DASH;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${SIZE_UNITS[unit]}`;
}

// NotchLC can be decoded here but not encoded.
export function isNotchLc(codecName) {
  return String(codecName ?? "").toLowerCase().includes("notchlc");
}
