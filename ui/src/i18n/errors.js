// How a failed call becomes something to show: every rejection is turned into an AppError
// ({code, detail?, params?}), and an AppError into the localised message of its code.

// code → [message key, [parameter name, default] ...]
const ERROR_MESSAGES = {
  fileNotFound: ["errFileNotFound"],
  destinationDirectoryMissing: ["errDestinationDirectoryMissing"],
  sameSourceAndDestination: ["errSameSourceAndDestination"],
  outputFolderExists: ["errOutputFolderExists"],
  destinationWriteFailed: ["errDestinationWriteFailed"],
  invalidDestinationPath: ["errInvalidDestinationPath"],
  invalidSourcePath: ["errInvalidSourcePath"],
  noVideoStream: ["errNoVideoStream"],
  probeFailed: ["errProbeFailed"],
  convertFailed: ["errConvertFailed"],
  sequenceExportFailed: ["errSequenceExportFailed"],
  previewProxyFailed: ["errPreviewProxyFailed"],
  convertOutputMissing: ["errConvertOutputMissing"],
  sequenceOutputMissing: ["errSequenceOutputMissing"],
  jobAlreadyRunning: ["errJobAlreadyRunning"],
  binaryNotFound: ["errBinaryNotFound", ["name", "ffmpeg"]],
  encoderMissing: ["errEncoderMissing", ["encoder", "?"]],
  h264EncodeUnavailable: ["errH264EncodeUnavailable"],
  chunksOutOfRange: ["errChunksOutOfRange", ["max", "64"], ["value", "?"]],
  nativePlayerUnsupportedOs: ["errNativePlayerUnsupportedOs"],
  previewCancelled: ["errCancelled"],
  conversionCancelled: ["errCancelled"],
  internal: ["errInternal"],
};

// The error codes the page has a message for, in table order.
export const KNOWN_ERROR_CODES = Object.keys(ERROR_MESSAGES);

const isText = (v) => typeof v === "string";
const isPlainObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);

export function isAppError(value) {
  if (typeof value !== "object" || value === null) return false;
  if (!isText(value.code) || value.code === "") return false;
  if (value.detail !== undefined && !isText(value.detail)) return false;
  if (value.params !== undefined) {
    if (!isPlainObject(value.params)) return false;
    if (!Object.values(value.params).every(isText)) return false;
  }
  return true;
}

export function isErrorCode(value, code) {
  return isAppError(value) && value.code === code;
}

export function toAppError(value) {
  if (isAppError(value)) return value;
  if (isText(value)) return { code: "internal", detail: value };
  if (value instanceof Error) return { code: "internal", detail: value.message };
  return { code: "internal", detail: String(value) };
}

export function messageFor(error, messages) {
  const entry = ERROR_MESSAGES[error.code];
  if (!Object.prototype.hasOwnProperty.call(ERROR_MESSAGES, error.code) || !entry) return error.code;
  const [key, ...parameters] = entry;
  const text = messages[key];
  if (typeof text !== "function") return text;
  const params = error.params ?? {};
  const values = parameters.map(([name, fallback]) =>
    Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined ? params[name] : fallback,
  );
  return text(...values);
}

// The detail to show beneath an error's message, or null when there is none.
export function errorDetail(error) {
  return isText(error?.detail) && error.detail !== "" ? error.detail : null;
}

export function jobMessageText(notice, messages) {
  switch (notice.kind) {
    case "convertFinished":
      return messages.convertFinished;
    case "convertCancelled":
      return messages.convertCancelled;
    case "imageSequenceFinished":
      return messages.imageSequenceFinished(notice.outputDir);
    case "imageSequenceCancelled":
      return messages.imageSequenceCancelled;
    default:
      return "";
  }
}
