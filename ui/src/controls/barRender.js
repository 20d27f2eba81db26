// When the control bar needs to render again. While the active tab plays with its controls
// hidden, the statuses move only the position that the invisible bar would show: the bar is
// left as it is, so a playing tab makes the page draw nothing while nobody looks at its
// controls. The bar shows the newest position again in the render that shows it.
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

// The props comparison of the bar (true: no new render): every shown value is the same, or the
// bar is hidden before and after and only the tab's position changed.
export function controlBarUnchanged(previous, next) {
  if (previous.controls !== next.controls || previous.panels !== next.panels) return false;
  if (previous.busyElsewhere !== next.busyElsewhere) return false;
  if (!sameFields(previous.state, next.state, SHOWN_STATE)) return false;
  if (previous.tab === next.tab) return true;
  return sameTabExcept(previous.tab, next.tab, hidden(previous) && hidden(next) ? POSITION : []);
}
