// The conversion targets and image-sequence formats the panels offer, and the small rules
// around them: output extensions, the proposed save path, alpha notices, what a format
// button shows for the encoders the core reported, and the options a conversion sends.

export const OUTPUT_FORMATS = [
  { format: "h264", label: "H.264", group: "h264", extension: "mp4" },
  { format: "proRes422", label: "ProRes 422", group: "proRes", extension: "mov" },
  { format: "proRes422Hq", label: "ProRes 422 HQ", group: "proRes", extension: "mov" },
  { format: "proRes4444", label: "ProRes 4444", group: "proRes", extension: "mov" },
  { format: "hap", label: "HAP", group: "hap", extension: "mov" },
  { format: "hapAlpha", label: "HAP Alpha", group: "hap", extension: "mov" },
  { format: "hapQ", label: "HAP Q", group: "hap", extension: "mov" },
];

export const HAP_CHUNK_COUNTS = [1, 2, 4, 8];

export const SEQUENCE_FORMATS = [
  { format: "png", label: "PNG" },
  { format: "exr", label: "OpenEXR" },
];

function formatEntry(format) {
  return OUTPUT_FORMATS.find((f) => f.format === format);
}

export function isHapFormat(format) {
  return format === "hap" || format === "hapAlpha" || format === "hapQ";
}

export function outputExtension(format) {
  return formatEntry(format)?.extension;
}

export function isSequenceFormat(format) {
  return SEQUENCE_FORMATS.some((f) => f.format === format);
}

// The path the save dialog proposes: beside the source, its stem followed by "-converted".
export function defaultConversionPath(path, format) {
  const text = String(path ?? "");
  const separator = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  const folder = text.slice(0, separator + 1);
  const base = text.slice(separator + 1);
  const dot = base.lastIndexOf(".");
  const stem = dot > 0 ? base.slice(0, dot) : base;
  return `${folder}${stem}-converted.${outputExtension(format)}`;
}

// The save dialog's arguments: the proposed path and one filter for the format's extension.
export function saveDialogOptions(path, format) {
  const extension = outputExtension(format);
  return {
    defaultPath: defaultConversionPath(path, format),
    filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
  };
}

// The notice under the format list, or null: alpha lost by HAP and HAP Q, or HAP Alpha
// chosen for a source that has none.
export function alphaNotice(format, hasAlpha, t) {
  if (hasAlpha && (format === "hap" || format === "hapQ")) return t.alphaWillBeLost;
  if (!hasAlpha && format === "hapAlpha") return t.alphaNotPresent;
  return null;
}

// A format button: enabled once the encoders are known and its family is available; a
// disabled one says why in its title.
export function formatOptionState(format, encoders, t) {
  const group = formatEntry(format)?.group;
  const available = Boolean(encoders) && encoders[group] === true;
  if (available) return { disabled: false, title: undefined };
  return { disabled: true, title: group === "hap" ? t.noHapEncoder : t.notAvailableInFfmpeg };
}

// The `options` of convert_video: the chunk count only for the HAP formats.
export function conversionOptions(format, chunks) {
  return isHapFormat(format) ? { format, hapChunks: chunks } : { format };
}

// The core's chunk advice when it is one of the offered counts, else the previous value.
export function acceptedChunkAdvice(answer, previous) {
  return HAP_CHUNK_COUNTS.includes(answer) ? answer : previous;
}

// The job overlay's whole-number percentage of a progress from 0 to 1.
export function jobPercent(progress) {
  const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  return Math.round(p * 100);
}

// The job's speed as "1.25x", or null while it is not known.
export function formatSpeed(speed) {
  return Number.isFinite(speed) && speed > 0 ? `${speed.toFixed(2)}x` : null;
}
