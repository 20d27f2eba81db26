// When the control bar needs to render again. While the active tab plays with its controls
// hidden, ten statuses a second move the position that the invisible bar would show: the bar
// follows only when its time text changes (once a second), so the page draws next to nothing
// while nobody looks at its controls, and the bar (read by assistive technology even while
// hidden) stays right to the second. The render that shows the bar takes the newest position.
import { formatPlaybackTime } from "./formatPlaybackTime.js";
import { shownDuration } from "./playback.js";
import { controlBarShown } from "./visibility.js";

// The application state's fields that the bar shows.
const SHOWN_STATE = ["volume", "muted", "checkerboard", "checkerboardAvailable", "isFullscreen", "controlsVisible"];
// The tab's fields that only the seek bar and the time display show.
const POSITION = ["currentTime", "duration"];

function sameFields(a, b, keys) {
  return keys.every((key) => Object.is(a[key], b[key]));
}

function sameTabExcept(a, b, ignored) {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) if (!ignored.includes(key) && !Object.is(a[key], b[key])) return false;
  return true;
}

const hidden = ({ state, tab }) => !controlBarShown(state.controlsVisible, tab);

// The time display's texts.
const timeTexts = (tab) => `${formatPlaybackTime(tab.currentTime)}/${formatPlaybackTime(shownDuration(tab))}`;

// The props comparison of the bar (true: no new render): every shown value is the same, or the
// bar is hidden before and after and only the tab's position changed within the second shown.
export function controlBarUnchanged(previous, next) {
  if (previous.controls !== next.controls || previous.panels !== next.panels) return false;
  if (previous.busyElsewhere !== next.busyElsewhere) return false;
  if (!sameFields(previous.state, next.state, SHOWN_STATE)) return false;
  if (previous.tab === next.tab) return true;
  const positionOnly = hidden(previous) && hidden(next) && timeTexts(previous.tab) === timeTexts(next.tab);
  return sameTabExcept(previous.tab, next.tab, positionOnly ? POSITION : []);
}
