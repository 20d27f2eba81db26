// A tab's document and its request bookkeeping, and the terms the page uses for the active tab.

// The part of a path after its last "/" or "\".
export function fileNameOf(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function newTabDocument(tabId, filePath) {
  return {
    tabId,
    filePath,
    fileName: fileNameOf(filePath),
    metadata: null,
    previewMode: null,
    loading: true,
    error: null,
    isPlaying: false,
    currentTime: 0,
    duration: 0,
    infoOpen: false,
    convertOpen: false,
    sequenceOpen: false,
    encoders: null,
    encodersError: null,
    recommendedChunks: 1,
    jobKind: null,
    jobProgress: 0,
    jobSpeed: 0,
    jobMessage: null,
    jobError: null,
  };
}

// TabRequestState.
export function newRequestState() {
  return { jobRequestId: 0, awaitingFirstFrame: false };
}

export const isNative = (doc) => !!doc && doc.previewMode === "native";
export const isBusy = (doc) => !!doc && doc.jobKind != null;
export const isReady = (doc) =>
  !!doc && !!doc.metadata && !doc.loading && !doc.error && !isBusy(doc) && !doc.jobError;
export const isBusyElsewhere = (documents, activeTabId) =>
  documents.some((doc) => doc.tabId !== activeTabId && isBusy(doc));

export function findDocument(documents, tabId) {
  return documents.find((doc) => doc.tabId === tabId) ?? null;
}
