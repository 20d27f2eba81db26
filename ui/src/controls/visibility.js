// When the controls (and the pointer) show. While the active tab plays and runs no job they
// hide 2000 ms after the last pointer move or change of the playing or busy state, and at once
// when the pointer leaves the page; otherwise they stay.

export const HIDE_DELAY_MS = 2000;

const plays = (tab) => !!tab && tab.isPlaying === true;
const busy = (tab) => !!tab && tab.jobKind != null;

// May the controls hide for this tab at all?
export function controlsMayHide(activeTab) {
  return plays(activeTab) && !busy(activeTab);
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

// showControls and the pointer leaving the page. `activeTab` reads the newest active tab; the
// pending hide timer is kept in `flags.hideTimer`, where the page cancels it when it goes.
export function createControlsHider({ activeTab, setControlsVisible, timers = defaultTimers, flags = { hideTimer: null } }) {
  const cancel = () => {
    if (flags.hideTimer !== null) timers.clear(flags.hideTimer);
    flags.hideTimer = null;
  };
  return {
    showControls() {
      setControlsVisible(true);
      cancel();
      if (controlsMayHide(activeTab())) {
        flags.hideTimer = timers.set(() => {
          flags.hideTimer = null;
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
