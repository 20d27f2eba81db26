// The page's application state and the tab logic: opening files in new tabs, following each
// tab's native player through its events, switching and closing tabs, file drops and the open
// dialog. PlayerApp renders from this store; the state is read and written at once (never
// through a render), so every step that follows an await sees the newest documents and
// active tab. One controller serves the page; the page runs on one thread.
import { isErrorCode, toAppError } from "../i18n/errors.js";
import { SHELL_EVENTS, UNREADABLE_NAME_PARAM, listenUntilDisposed } from "../bridge/shell.js";
import { createPlayerChannels } from "./playerChannels.js";
import { rectOf } from "./rect.js";
import { createPlaybackStatusBus } from "./statusBus.js";
import { findDocument, isBusy, isNative, newRequestState, newTabDocument } from "./tabDocument.js";

export const FIRST_FRAME_TIMEOUT_MS = 5000;
export const FIRST_FRAME_EVENT = "native-player-first-frame";
export const VIDEO_EXTENSIONS = ["mov", "mp4", "m4v", "avi", "mkv", "mxf"];

// The shell's words for a file name that is not UTF-8 text, and the error of such a file: the
// shell's refusal of a dialog's pick has this shape, and the page gives a dropped one the same.
const NOT_TEXT = "the file name is not UTF-8 text";

export function unreadableFileError(name) {
  return { code: "invalidSourcePath", detail: `${name}: ${NOT_TEXT}`, params: { [UNREADABLE_NAME_PARAM]: name } };
}

export function initialPlayerState() {
  return {
    documents: [],
    activeTabId: null,
    dragging: false,
    volume: 0.8,
    muted: false,
    controlsVisible: true,
    isFullscreen: false,
    checkerboard: true,
    checkerboardAvailable: false,
    noticesOpen: false,
  };
}

const ignore = () => {};

export function createPlayerController({
  bridge,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
  warn = (text) => console.warn(text),
} = {}) {
  let state = initialPlayerState();
  const listeners = new Set();

  // Bookkeeping beside the state.
  let nextTabId = 1;
  const requests = new Map(); // tab id -> TabRequestState
  const firstFrameWaits = new Map(); // tab id -> timer
  const earlyFirstFrames = new Set(); // tabs whose first frame came before their start answered
  const toastTimers = new Map(); // tab id -> timer (job notices)
  const closing = new Set(); // tabs whose close is under way
  const playingOnTheWay = new Map(); // tab id -> plays and pauses sent, not yet carried out
  const statusBus = createPlaybackStatusBus(bridge);
  const channels = createPlayerChannels((command, args) => bridge.invoke(command, args));
  let seekDragging = false;
  let mainElement = null;

  function getState() {
    return state;
  }

  function setState(patch) {
    const fields = typeof patch === "function" ? patch(state) : patch;
    if (!fields) return;
    state = { ...state, ...fields };
    for (const listener of Array.from(listeners)) listener();
  }

  function subscribe(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  const documentOf = (tabId) => findDocument(state.documents, tabId);
  const activeDocument = () => documentOf(state.activeTabId);

  // A tab whose close is under way, or that has gone: nothing may start for it any more.
  const isClosing = (tabId) => closing.has(tabId);
  const isGone = (tabId) => isClosing(tabId) || !documentOf(tabId);

  // Every player command of a tab goes through the tab's channel, in the order sent (see
  // playerChannels.js). A tab that has gone has no channel left; a command for it goes alone.
  function callPlayer(command, args) {
    if (!channels.has(args.tabId) && !documentOf(args.tabId)) return bridge.invoke(command, args);
    const result = channels.call(command, args);
    if (command === "set_native_player_playing") holdPlayingUntilCarriedOut(args.tabId);
    return result;
  }

  // A status sent before the player took the page's last play or pause still tells the state
  // from before it: were the tab to take that, a switch back to it would resume it paused. So
  // while a play or pause of a tab is on its way, the tab keeps the playing state the page gave it.
  function holdPlayingUntilCarriedOut(tabId) {
    playingOnTheWay.set(tabId, (playingOnTheWay.get(tabId) ?? 0) + 1);
    channels.idle(tabId).then(() => {
      const left = playingOnTheWay.get(tabId) - 1;
      if (left > 0) playingOnTheWay.set(tabId, left);
      else playingOnTheWay.delete(tabId);
    });
  }

  // Sends a player command whose answer the page does not need; its failure changes nothing.
  function send(command, args) {
    callPlayer(command, args).catch(ignore);
  }

  function updateTab(tabId, fields) {
    const index = state.documents.findIndex((doc) => doc.tabId === tabId);
    if (index < 0) return;
    const current = state.documents[index];
    const changes = typeof fields === "function" ? fields(current) : fields;
    // A change to values the tab already holds (a paused tab's statuses) is no change: the
    // page is not rendered again for it.
    if (!changes || Object.keys(changes).every((key) => Object.is(current[key], changes[key]))) return;
    const documents = state.documents.slice();
    documents[index] = { ...current, ...changes };
    setState({ documents });
  }

  function requestRecord(tabId) {
    let record = requests.get(tabId);
    if (!record) {
      record = newRequestState();
      requests.set(tabId, record);
    }
    return record;
  }

  function hideAndPause(tabId) {
    send("set_native_player_playing", { tabId, playing: false });
    send("set_native_player_visible", { tabId, visible: false });
  }

  function showAndResume(doc) {
    send("set_native_player_visible", { tabId: doc.tabId, visible: true });
    send("set_native_player_playing", { tabId: doc.tabId, playing: doc.isPlaying });
  }

  // First-frame waits.

  function cancelFirstFrameWait(tabId) {
    const timer = firstFrameWaits.get(tabId);
    if (timer !== undefined) clearTimer(timer);
    firstFrameWaits.delete(tabId);
  }

  function endLoading(tabId) {
    const record = requests.get(tabId);
    if (record) record.awaitingFirstFrame = false;
    updateTab(tabId, { loading: false });
  }

  function startFirstFrameWait(tabId) {
    cancelFirstFrameWait(tabId);
    const timer = setTimer(() => {
      firstFrameWaits.delete(tabId);
      warn(
        `native player: 初回フレーム通知が ${FIRST_FRAME_TIMEOUT_MS}ms 以内に来ませんでした。読み込みオーバーレイを外します`,
      );
      endLoading(tabId);
    }, FIRST_FRAME_TIMEOUT_MS);
    firstFrameWaits.set(tabId, timer);
  }

  function handleFirstFrame(payload) {
    if (!payload || typeof payload.tabId !== "number") return;
    const record = requests.get(payload.tabId);
    if (record && !record.awaitingFirstFrame && !firstFrameWaits.has(payload.tabId)) {
      earlyFirstFrames.add(payload.tabId);
    }
    cancelFirstFrameWait(payload.tabId);
    endLoading(payload.tabId);
  }

  // A start makes its tab's player the one that draws; this gives the drawing back to the
  // active tab's player.
  function returnDrawingToActive() {
    const active = activeDocument();
    if (isNative(active)) send("set_native_player_visible", { tabId: active.tabId, visible: true });
  }

  // Opening.

  async function startNativePlayback(tabId, path) {
    requestRecord(tabId).awaitingFirstFrame = false;
    await bridge.invoke("start_preview_session", { tabId });
    await callPlayer("stop_native_player", { tabId }).catch(ignore);
    const rect = rectOf(mainElement);
    await statusBus.ensureStatusListener();
    if (isGone(tabId)) return; // closing or closed meanwhile: start no player for it
    const metadata = await callPlayer("start_native_player", { tabId, path, rect });
    if (isGone(tabId)) {
      // The tab's close began while its player started. Its close_tab may have run before the
      // player was in place and stopped nothing, so nothing else would ever stop it. The start
      // also took the drawing from the active tab, which gets it back.
      send("stop_native_player", { tabId });
      returnDrawingToActive();
      return;
    }
    updateTab(tabId, {
      metadata,
      previewMode: "native",
      duration: metadata && metadata.durationSecs > 0 ? metadata.durationSecs : 0,
      isPlaying: true,
      currentTime: 0,
    });
    if (state.activeTabId !== tabId) {
      // The start made this tab's player play and draw, but another tab is shown meanwhile:
      // only the active tab's player may play and draw.
      hideAndPause(tabId);
      returnDrawingToActive();
    }
    if (earlyFirstFrames.delete(tabId)) return; // its picture is already there: nothing to wait for
    requestRecord(tabId).awaitingFirstFrame = true;
    startFirstFrameWait(tabId);
  }

  async function openInNewTab(tabId, path) {
    requestRecord(tabId);
    setState({ documents: [...state.documents, newTabDocument(tabId, path)] });
    const previous = activeDocument();
    if (isNative(previous)) hideAndPause(previous.tabId);
    setState({ activeTabId: tabId, controlsVisible: true });
    try {
      await startNativePlayback(tabId, path);
    } catch (failure) {
      if (!isErrorCode(failure, "previewCancelled")) {
        updateTab(tabId, { error: toAppError(failure), previewMode: null });
      }
    }
    if (!requests.get(tabId)?.awaitingFirstFrame) updateTab(tabId, { loading: false });
  }

  function openPath(path) {
    const tabId = nextTabId;
    nextTabId += 1;
    return openInNewTab(tabId, path);
  }

  // A file the shell cannot hand over (its name is not text; the error names it in a parameter):
  // a tab of its own says why, as for any other file that cannot be opened; nothing is sent to
  // the core.
  function showUnopenable(failure) {
    const tabId = nextTabId;
    nextTabId += 1;
    requestRecord(tabId);
    const previous = activeDocument();
    if (isNative(previous)) hideAndPause(previous.tabId);
    const name = failure.params?.[UNREADABLE_NAME_PARAM] ?? "";
    const doc = { ...newTabDocument(tabId, name), loading: false, error: toAppError(failure) };
    setState({ documents: [...state.documents, doc], activeTabId: tabId, controlsVisible: true });
  }

  // The native open dialog: one file, one filter of video extensions.
  async function chooseFileToOpen(filterName) {
    let picked;
    try {
      picked = await bridge.openDialog({
        multiple: false,
        directory: false,
        filters: [{ name: filterName, extensions: VIDEO_EXTENSIONS }],
      });
    } catch (failure) {
      if (isErrorCode(failure, "invalidSourcePath")) showUnopenable(failure);
      return;
    }
    if (typeof picked === "string" && picked !== "") await openPath(picked);
  }

  // Switching and closing.

  function selectTab(tabId) {
    if (tabId === state.activeTabId) return;
    const target = documentOf(tabId);
    if (!target) return;
    const active = activeDocument();
    if (isNative(active)) hideAndPause(active.tabId);
    if (isNative(target)) showAndResume(target);
    setState({ activeTabId: tabId, controlsVisible: true });
  }

  // Toast timers (the job notices of jobs.js): one per tab.

  function cancelToastTimer(tabId) {
    const timer = toastTimers.get(tabId);
    if (timer !== undefined) clearTimer(timer);
    toastTimers.delete(tabId);
  }

  // Runs `expire` after `ms` unless the tab's next toast or its close comes first.
  function scheduleToast(tabId, ms, expire) {
    cancelToastTimer(tabId);
    const timer = setTimer(() => {
      toastTimers.delete(tabId);
      expire();
    }, ms);
    toastTimers.set(tabId, timer);
  }

  async function closeTabDocument(tabId) {
    closing.add(tabId);
    const doc = documentOf(tabId);
    const record = requests.get(tabId);
    if (isBusy(doc) && record) {
      await bridge.invoke("cancel_conversion", { requestId: record.jobRequestId }).catch(ignore);
    }
    requests.delete(tabId);
    cancelToastTimer(tabId);
    cancelFirstFrameWait(tabId);
    earlyFirstFrames.delete(tabId);
    await bridge.invoke("close_tab", { tabId }).catch(ignore);

    const index = state.documents.findIndex((d) => d.tabId === tabId);
    channels.forget(tabId);
    if (index < 0) {
      closing.delete(tabId);
      return;
    }
    const documents = state.documents.filter((d) => d.tabId !== tabId);
    closing.delete(tabId);
    if (state.activeTabId !== tabId) {
      setState({ documents });
      return;
    }
    const next = documents[index] ?? documents[index - 1] ?? null;
    if (isNative(next)) showAndResume(next);
    setState({ documents, activeTabId: next ? next.tabId : null });
  }

  // The active tab's status.

  function applyStatus(status) {
    if (status.hasAlpha === true && !state.checkerboardAvailable) setState({ checkerboardAvailable: true });
    if (seekDragging) return;
    // A tab left keeps the state it resumes with, should its status still come on the way out.
    const playingHeld = playingOnTheWay.has(status.tabId) || status.tabId !== state.activeTabId;
    updateTab(status.tabId, (doc) => ({
      currentTime: status.currentTime,
      duration: status.duration > 0 ? status.duration : doc.duration,
      isPlaying: playingHeld ? doc.isPlaying : status.playing,
    }));
  }

  // Keeps one status subscription for the active tab while it is native; answers its end.
  function followActiveStatus(tabId) {
    return statusBus.subscribeStatus(tabId, applyStatus);
  }

  // The placeholder's rectangle, sent to the active tab's player.
  function sendPlaceholderRect(tabId, element) {
    send("update_native_player_rect", { tabId, rect: rectOf(element) });
  }

  // Drops.

  function handleDrag(kind, payload) {
    if (kind === "enter" || kind === "over") {
      if (!state.dragging) setState({ dragging: true });
      return;
    }
    if (state.dragging) setState({ dragging: false });
    if (kind !== "drop") return;
    const first = Array.isArray(payload?.paths) ? payload.paths[0] : undefined;
    const unreadable = Array.isArray(payload?.unreadablePaths) ? payload.unreadablePaths[0] : undefined;
    if (typeof first === "string" && first !== "") openPath(first);
    else if (typeof unreadable === "string" && unreadable !== "") showUnopenable(unreadableFileError(unreadable));
  }

  // Registers the first-frame and drop listeners; answers the function that removes them and
  // cancels every wait.
  function mount() {
    const disposers = [
      listenUntilDisposed(bridge, FIRST_FRAME_EVENT, handleFirstFrame),
      listenUntilDisposed(bridge, SHELL_EVENTS.dragEnter, (p) => handleDrag("enter", p)),
      listenUntilDisposed(bridge, SHELL_EVENTS.dragOver, (p) => handleDrag("over", p)),
      listenUntilDisposed(bridge, SHELL_EVENTS.dragDrop, (p) => handleDrag("drop", p)),
      listenUntilDisposed(bridge, SHELL_EVENTS.dragLeave, (p) => handleDrag("leave", p)),
    ];
    return () => {
      for (const dispose of disposers) dispose();
      for (const tabId of Array.from(firstFrameWaits.keys())) cancelFirstFrameWait(tabId);
      for (const tabId of Array.from(toastTimers.keys())) cancelToastTimer(tabId);
    };
  }

  return {
    bridge,
    getState,
    setState,
    subscribe,
    // The newest documents and active tab, for steps that follow an await.
    get mirror() {
      return { documents: state.documents, activeTabId: state.activeTabId };
    },
    activeDocument,
    documentOf,
    updateTab,
    requestRecord,
    // The tab's record when it has one; never makes one (a closed tab's record stays gone).
    existingRequestRecord: (tabId) => requests.get(tabId) ?? null,
    isClosing,
    callPlayer,
    scheduleToast,
    // The seek bar is held: statuses must not move the position meanwhile.
    setSeekDragging(on) {
      seekDragging = on;
    },
    isSeekDragging: () => seekDragging,
    openPath,
    openInNewTab,
    startNativePlayback,
    chooseFileToOpen,
    selectTab,
    closeTabDocument,
    subscribeStatus: statusBus.subscribeStatus,
    ensureStatusListener: statusBus.ensureStatusListener,
    followActiveStatus,
    applyStatus,
    sendPlaceholderRect,
    handleFirstFrame,
    handleDrag,
    mount,
    setMainElement(element) {
      mainElement = element;
    },
    // The tabs for which anything is still kept beside the documents (a request record, a
    // first-frame wait, a toast timer, a player channel, a close under way).
    trackedTabs() {
      const ids = [requests, firstFrameWaits, toastTimers].flatMap((m) => Array.from(m.keys()));
      ids.push(...earlyFirstFrames, ...closing, ...channels.tabs());
      return [...new Set(ids)].sort((a, b) => a - b);
    },
  };
}
