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

// showControls and the pointer leaving the page. `activeTab` reads the newest active tab.
export function createControlsHider({ activeTab, setControlsVisible }) {
  let timer = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    showControls() {
      setControlsVisible(true);
      cancel();
      if (controlsMayHide(activeTab())) {
        timer = setTimeout(() => {
          timer = null;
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
