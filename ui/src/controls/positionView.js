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
