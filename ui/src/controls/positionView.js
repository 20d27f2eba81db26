// What the control bar shows of the active tab's position, read from the page's store by the
// seek bar and the time display themselves (app/storeSelection.js), and when each renders
// again. The time display changes with its text: once a second while the tab plays. The seek
// bar, while shown, changes when its thumb moves to another whole pixel of the bar (for a
// short clip, every status; for an hour, every few seconds). While the bar is hidden it follows
// its time text, so that it stays right to the second for assistive technology and for readers
// of its value, and the render that shows the bar takes the newest position.
import { findDocument } from "../app/tabDocument.js";
import { formatPlaybackTime } from "./formatPlaybackTime.js";
import { seekProgress, shownDuration } from "./playback.js";
import { controlBarShown } from "./visibility.js";

const activeTab = (state) => findDocument(state.documents, state.activeTabId);

// The time display's two texts: the position and the length.
export function timeView(state) {
  const tab = activeTab(state);
  if (!tab) return null;
  return { current: formatPlaybackTime(tab.currentTime), total: formatPlaybackTime(shownDuration(tab)) };
}

export function sameTimeView(a, b) {
  return a === b || (!!a && !!b && a.current === b.current && a.total === b.total);
}

// The time display renders only when it comes or goes; its texts are written.
export function sameTimePresence(a, b) {
  return !a === !b;
}

// Writes the time display's texts into its two elements.
export function writeTimeView(currentElement, totalElement, view) {
  if (!view || !currentElement || !totalElement) return;
  currentElement.textContent = view.current;
  totalElement.textContent = view.total;
}

// The seek bar's value, length and painted progress (a percentage), and what must change for
// it to render again (`mark`): while the bar is shown, its length or the thumb's pixel on a bar
// `widthPx` wide (any change of the position while its width is not known); while it is
// hidden, the time texts.
export function seekView(state, widthPx) {
  const tab = activeTab(state);
  if (!tab) return null;
  const max = shownDuration(tab);
  const progress = seekProgress(tab);
  const shown = controlBarShown(state.controlsVisible, tab);
  const texts = `${formatPlaybackTime(tab.currentTime)}/${formatPlaybackTime(max)}`;
  let mark = texts;
  if (shown) mark = widthPx > 0 ? Math.round((progress / 100) * widthPx) : tab.currentTime;
  return { tabId: tab.tabId, value: Math.min(tab.currentTime, max), max, progress, shown, mark };
}

export function sameSeekView(a, b) {
  if (a === b) return true;
  if (!a || !b) return false;
  if (a.tabId !== b.tabId || a.shown !== b.shown || !Object.is(a.mark, b.mark)) return false;
  return !a.shown || Object.is(a.max, b.max);
}

// When the seek bar renders: as sameSeekView, but a change while it stays hidden is written
// into the rendered input (writeHiddenSeekView) instead.
export function sameSeekRender(a, b) {
  if (a === b) return true;
  if (!a || !b) return false;
  if (a.tabId !== b.tabId || a.shown !== b.shown) return false;
  return !a.shown || sameSeekView(a, b);
}

// The seek bar's value, length and progress, as its render sets them, written into the input
// while the bar is hidden; a shown bar renders them itself.
export function writeHiddenSeekView(input, view) {
  if (!view || view.shown || !input) return;
  input.setAttribute("max", String(view.max));
  input.value = String(view.value);
  input.style.setProperty("--range-progress", `${view.progress}%`);
}

// A key on the seek bar steps from the input's value, which on a hidden bar may be up to a
// second old (its time text changes once a second): before the key's step, the input takes
// the position now playing.
export function writePositionBeforeKey(input, view) {
  if (!view || !input) return;
  input.value = String(view.value);
}
