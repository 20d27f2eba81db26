// Playing, pausing and seeking the active tab, and the values the control bar shows for it.
// Framework-free: the page hands in how to read the newest active tab, how to change a tab and
// how to call a command.
import { isNative } from "../app/tabDocument.js";

// The length the control bar shows: the tab's duration, else its metadata's, else 0.
export function shownDuration(tab) {
  if (!tab) return 0;
  if (tab.duration > 0) return tab.duration;
  const fromMetadata = tab.metadata?.durationSecs;
  return fromMetadata > 0 ? fromMetadata : 0;
}

// Percentages that paint the sliders' progress.
export function seekProgress(tab) {
  const duration = shownDuration(tab);
  return duration > 0 ? (tab.currentTime / duration) * 100 : 0;
}

export function volumeProgress(volume, muted) {
  return muted ? 0 : volume * 100;
}

// The mute button shows "muted" while muted and while the volume is 0.
export function muteIconName(volume, muted) {
  return muted || volume === 0 ? "muted" : "volume";
}

// A seek target held inside the tab's known duration; taken unchanged while it is unknown.
export function clampSeekTarget(value, duration) {
  if (typeof duration === "number" && Number.isFinite(duration) && duration > 0) {
    return Math.min(Math.max(value, 0), duration);
  }
  return value;
}

// Plays or pauses the active tab. The tab takes the asked state at once, so that whatever the
// page sends before the player has answered (a switch away and back) resumes the tab as asked;
// a refused request gives the tab, and so the play button, the state it had, unless a later
// play or pause of the tab came meanwhile.
export async function togglePlayback({ activeTab, invoke, updateTab }) {
  const tab = activeTab();
  if (!isNative(tab)) return;
  const playing = !tab.isPlaying;
  const request = {};
  updateTab(tab.tabId, { isPlaying: playing, playRequest: request });
  try {
    await invoke("set_native_player_playing", { tabId: tab.tabId, playing });
  } catch {
    updateTab(tab.tabId, (doc) => (doc.playRequest === request ? { isPlaying: !playing } : null));
  }
}

// The mouse button (a pointer event's `button`) that may drag the seek bar.
export const PRIMARY_BUTTON = 0;

// The seek bar's behaviour. Every change of the bar moves the shown position at once. The
// keyboard seeks on every change; a press of the primary button holds the seeks back until it
// is released, so a click or a drag sends exactly one seek; a cancelled pointer sends none.
// While that press lasts the bar is held (`dragging.setSeekDragging(true)`, the page's controller
// keeps the flag) and the tab's statuses must not move the position. Other buttons start no
// drag: a right-click whose release never reaches the bar would otherwise leave the flag set and
// freeze the position for good.
function ownDragFlag() {
  let on = false;
  return { setSeekDragging: (value) => (on = value), isSeekDragging: () => on };
}

export function createSeekBar({ activeTab, invoke, updateTab, dragging = ownDragFlag() }) {

  function showPosition(value) {
    const tab = activeTab();
    if (!tab) return null;
    const seconds = clampSeekTarget(value, tab.duration);
    updateTab(tab.tabId, { currentTime: seconds });
    return { tab, seconds };
  }

  function seek(value) {
    const shown = showPosition(value);
    if (!shown || !isNative(shown.tab)) return;
    invoke("seek_native_player", { tabId: shown.tab.tabId, seconds: shown.seconds }).catch(() => {});
  }

  return {
    isDragging: () => dragging.isSeekDragging(),
    pointerDown(button) {
      if (button === PRIMARY_BUTTON) dragging.setSeekDragging(true);
    },
    pointerUp(value) {
      // A press that began elsewhere and ends over the bar is no seek.
      if (!dragging.isSeekDragging()) return;
      dragging.setSeekDragging(false);
      seek(value);
    },
    pointerCancel() {
      dragging.setSeekDragging(false);
    },
    change(value) {
      if (dragging.isSeekDragging()) showPosition(value);
      else seek(value);
    },
  };
}
