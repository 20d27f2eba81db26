import { describe, expect, test } from "vitest";
import { controlBarUnchanged } from "./barRender.js";

const controls = { name: "controls" };
const panels = { name: "panels" };
const store = { name: "store" };
const tab = { tabId: 1, isPlaying: true, currentTime: 2, duration: 10, convertOpen: false, metadata: { hasAlpha: false } };
const state = {
  volume: 0.8, muted: false, checkerboard: false, checkerboardAvailable: false, isFullscreen: false,
  controlsVisible: false, documents: [tab], dragging: false,
};
const props = (over = {}) => ({ tab, state, store, busyElsewhere: false, controls, panels, ...over });
const moved = { ...tab, currentTime: 2.1 };
const shown = { ...state, controlsVisible: true };

describe("when the control bar renders again", () => {
  test.each([
    ["nothing it shows changed (a new state object)", props(), props({ state: { ...state, dragging: true } }), true],
    ["hidden while playing, the position moved", props(), props({ tab: moved }), true],
    ["hidden, the shown second changed (the time display renders on its own)", props(), props({ tab: { ...tab, currentTime: 2.6 } }), true],
    ["shown while playing, the position moved (the seek bar renders on its own)", props({ state: shown }), props({ state: shown, tab: moved }), true],
    ["the duration changed", props(), props({ tab: { ...tab, duration: 12 } }), true],
    ["the bar is being shown", props(), props({ state: shown, tab: moved }), false],
    ["the bar is being hidden", props({ state: shown }), props({ tab: moved }), false],
    ["the tab paused: a paused tab's bar shows", props(), props({ tab: { ...moved, isPlaying: false } }), false],
    ["hidden, but a panel opened", props(), props({ tab: { ...tab, convertOpen: true } }), false],
    ["hidden, another tab became active", props(), props({ tab: { ...tab, tabId: 2 } }), false],
    ["hidden, the volume changed", props(), props({ state: { ...state, volume: 0.5 } }), false],
    ["hidden, full screen changed", props(), props({ state: { ...state, isFullscreen: true } }), false],
    ["hidden, a job started elsewhere", props(), props({ busyElsewhere: true }), false],
    ["other handlers", props(), props({ controls: { ...controls } }), false],
    ["another store", props(), props({ store: { ...store } }), false],
  ])("%s", (_, previous, next, unchanged) => {
    expect(controlBarUnchanged(previous, next)).toBe(unchanged);
  });
});
