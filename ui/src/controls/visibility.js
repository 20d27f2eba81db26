// When the controls (and the pointer) show. While the active tab plays and runs no job they
// hide 2000 ms after the last pointer move or change of the playing or busy state, and at once
// when the pointer leaves the page; otherwise they stay.

export const HIDE_DELAY_MS = 2000;

import { isBusy } from "../app/tabDocument.js";

const plays = (tab) => !!tab && tab.isPlaying === true;

// May the controls hide for this tab at all?
export function controlsMayHide(activeTab) {
  return plays(activeTab) && !isBusy(activeTab);
}

// The root's "controls-visible": also the pointer's visibility.
export function rootShowsControls(controlsVisible, activeTab) {
  return controlsVisible || !controlsMayHide(activeTab);
}

// The control bar's "visible".
export function controlBarShown(controlsVisible, activeTab) {
  return controlsVisible || !plays(activeTab);
}

const defaultTimers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };

// showControls and the pointer leaving the page. `activeTab` reads the newest active tab;
// `dispose` cancels the pending hide when the page goes.
export function createControlsHider({ activeTab, setControlsVisible, timers = defaultTimers }) {
  let hideTimer = null;
  const cancel = () => {
    if (hideTimer !== null) timers.clear(hideTimer);
    hideTimer = null;
  };
  return {
    showControls() {
      setControlsVisible(true);
      cancel();
      if (controlsMayHide(activeTab())) {
        hideTimer = timers.set(() => {
          hideTimer = null;
          setControlsVisible(false);
        }, HIDE_DELAY_MS);
      }
    },
    pointerLeft() {
      if (!controlsMayHide(activeTab())) return;
      cancel();
      setControlsVisible(false);
    },
    dispose: cancel,
  };
}
