// The playback controls of the page, bound to PlayerApp's controller: play and pause, the seek
// bar, volume, mute and checkerboard, full screen, showing and hiding the controls, and the
// Space key. Framework-free; usePlaybackControls drives it from PlayerApp's renders.
import { SHELL_EVENTS, listenUntilDisposed } from "../bridge/shell.js";
import { createFullscreenState } from "./fullscreen.js";
import { takesSpaceKey } from "./keyboard.js";
import { createSeekBar, togglePlayback } from "./playback.js";
import { createPlayerSettings } from "./playerSettings.js";
import { createControlsHider } from "./visibility.js";

// A slider's value as a number in [0, 1]; anything else is no volume.
function volumeValue(value) {
  const v = Number(value);
  return Number.isFinite(v) ? Math.min(Math.max(v, 0), 1) : null;
}

export function createPlaybackControls(controller, { target = globalThis.window, timers } = {}) {
  const { bridge } = controller;
  const activeTab = () => controller.activeDocument();
  // Player commands go through the tab's channel, in the order the page sends them.
  const invoke = controller.callPlayer;
  const updateTab = controller.updateTab;
  const setState = controller.setState;
  const send = (command, args) => invoke(command, args).catch(() => {});

  const seekBar = createSeekBar({ activeTab, invoke, updateTab, dragging: controller });
  const hider = createControlsHider({
    activeTab,
    setControlsVisible: (visible) => {
      if (controller.getState().controlsVisible !== visible) setState({ controlsVisible: visible });
    },
    timers,
  });
  const fullscreen = createFullscreenState({
    shell: bridge,
    setFullscreen: (on) => setState({ isFullscreen: on }),
  });
  const settings = createPlayerSettings();

  const playOrPause = () => togglePlayback({ activeTab, invoke, updateTab });

  function keyDown(event) {
    if (!takesSpaceKey(event, activeTab())) return;
    event.preventDefault();
    playOrPause();
  }

  return {
    togglePlayback: playOrPause,
    showControls: hider.showControls,
    pointerLeft: hider.pointerLeft,
    seekBar,
    toggleFullscreen: fullscreen.toggle,
    keyDown,

    setVolume(value) {
      const volume = volumeValue(value);
      if (volume !== null) setState({ volume, muted: false });
    },
    toggleMute() {
      setState((s) => ({ muted: !s.muted }));
    },
    toggleCheckerboard() {
      setState((s) => ({ checkerboard: !s.checkerboard }));
    },
    toggleInfo(tabId) {
      updateTab(tabId, (doc) => ({ convertOpen: false, sequenceOpen: false, infoOpen: !doc.infoOpen }));
    },

    // After each render: the volume and checkerboard rules of the active tab's player.
    syncPlayerSettings(current) {
      const { sends, change } = settings.update(current);
      for (const [command, args] of sends) send(command, args);
      if (change) setState((s) => (Object.keys(change).some((k) => s[k] !== change[k]) ? change : null));
    },

    // The window's listeners for the life of PlayerApp: the Space key and the shell's resize
    // event (after which the page asks for the full-screen state again).
    mount() {
      target?.addEventListener("keydown", keyDown);
      const stopResize = listenUntilDisposed(bridge, SHELL_EVENTS.resize, () => fullscreen.refresh());
      return () => {
        target?.removeEventListener("keydown", keyDown);
        stopResize();
        hider.dispose();
      };
    },
  };
}
