// When the control bar needs to render again: when anything it shows changed, except the
// playing position. The seek bar and the time display read the position from the page's store
// themselves and render on their own, at most as often as what they show changes
// (positionView.js), so the player's ten statuses a second render nothing else of the bar.
import { sameFieldsExcept } from "../app/renderedState.js";

// The application state's fields that the bar shows.
const SHOWN_STATE = ["volume", "muted", "checkerboard", "checkerboardAvailable", "isFullscreen", "controlsVisible"];
// The tab's fields that only the seek bar and the time display show.
const POSITION = ["currentTime", "duration"];

const sameFields = (a, b, keys) => keys.every((key) => Object.is(a[key], b[key]));

// The props comparison of the bar (true: no new render).
export function controlBarUnchanged(previous, next) {
  if (previous.controls !== next.controls || previous.panels !== next.panels) return false;
  if (previous.store !== next.store || previous.busyElsewhere !== next.busyElsewhere) return false;
  if (!sameFields(previous.state, next.state, SHOWN_STATE)) return false;
  return sameFieldsExcept(previous.tab, next.tab, POSITION);
}
