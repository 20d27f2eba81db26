import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeBridge } from "../bridge/fakeBridge.js";
import { createPlayerController } from "../app/playerController.js";
import { createPlaybackControls } from "./controls.js";
import { HIDE_DELAY_MS } from "./visibility.js";

const META = { codecName: "hap", width: 320, height: 240, fps: 25, durationSecs: 10, pixFmt: "rgba", hasAlpha: true };

const settle = async () => {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
};

// A window that keeps its key-down listeners, and elements that answer `matches`.
function fakeWindow() {
  const listeners = new Set();
  return {
    addEventListener: (type, fn) => type === "keydown" && listeners.add(fn),
    removeEventListener: (type, fn) => type === "keydown" && listeners.delete(fn),
    key(code, tag) {
      const event = { code, target: { matches: (s) => s.split(", ").includes(tag) }, defaultPrevented: false };
      event.preventDefault = () => { event.defaultPrevented = true; };
      for (const fn of Array.from(listeners)) fn(event);
      return event;
    },
    listenerCount: () => listeners.size,
  };
}

async function setup() {
  const bridge = createFakeBridge();
  bridge.on("start_native_player", () => META);
  const controller = createPlayerController({ bridge, warn: () => {} });
  controller.setMainElement({ isConnected: true, getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }) });
  const unmountController = controller.mount();
  const win = fakeWindow();
  const controls = createPlaybackControls(controller, { target: win });
  const unmount = controls.mount();
  await controller.openPath("/clips/alpha.mov");
  const tabId = controller.getState().activeTabId;
  controller.followActiveStatus(tabId);
  bridge.emit("native-player-first-frame", { tabId });
  await settle();
  // What PlayerApp does after each render.
  const render = () => {
    const s = controller.getState();
    const tab = controller.activeDocument();
    controls.syncPlayerSettings({
      tabId: tab ? tab.tabId : null,
      native: tab?.previewMode === "native",
      hasMetadata: !!tab?.metadata,
      hasAlpha: tab?.metadata?.hasAlpha === true,
      volume: s.volume,
      muted: s.muted,
      checkerboard: s.checkerboard,
    });
  };
  render();
  await settle();
  return { bridge, controller, controls, win, tabId, render, doc: () => controller.activeDocument(), unmount: () => { unmount(); unmountController(); } };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the controls bound to the page", () => {
  test("the Space key plays and pauses, except on a control that uses the key", async () => {
    const t = await setup();
    const before = t.bridge.calls.length;
    expect(t.win.key("Space", "button").defaultPrevented).toBe(false);
    expect(t.win.key("Space", "input").defaultPrevented).toBe(false);
    expect(t.bridge.calls.length).toBe(before);
    const taken = t.win.key("Space", "body");
    expect(taken.defaultPrevented).toBe(true);
    await settle();
    expect(t.bridge.log().slice(before)).toEqual([`set_native_player_playing {"tabId":${t.tabId},"playing":false}`]);
    expect(t.doc().isPlaying).toBe(false);
    t.unmount();
    expect(t.win.listenerCount()).toBe(0);
  });

  test("a shell resize asks for the full-screen state again", async () => {
    const t = await setup();
    t.bridge.isFullscreen = () => Promise.resolve(true);
    t.bridge.emit("kelvoro://resize", { width: 1280, height: 800 });
    await settle();
    expect(t.controller.getState().isFullscreen).toBe(true);
    t.unmount();
    t.bridge.isFullscreen = () => Promise.resolve(false);
    t.bridge.emit("kelvoro://resize", { width: 800, height: 600 });
    await settle();
    expect(t.controller.getState().isFullscreen).toBe(true);
  });

  test("statuses leave the position alone while the seek bar is held, and a release seeks once", async () => {
    const t = await setup();
    t.controls.seekBar.pointerDown(0);
    t.controls.seekBar.change(7);
    t.bridge.emit("native-player-status", { tabId: t.tabId, playing: true, currentTime: 1.2, duration: 10, hasAlpha: true });
    expect(t.doc().currentTime).toBe(7);
    t.controls.seekBar.pointerUp(7);
    await settle();
    t.bridge.emit("native-player-status", { tabId: t.tabId, playing: true, currentTime: 7.1, duration: 10, hasAlpha: true });
    expect(t.doc().currentTime).toBe(7.1);
    expect(t.bridge.commandNames().filter((c) => c === "seek_native_player")).toHaveLength(1);
  });

  test("the volume bar sets the volume and unmutes; the checkerboard and mute reach the player", async () => {
    const t = await setup();
    const before = t.bridge.calls.length;
    t.controls.toggleMute();
    t.render();
    t.controls.setVolume("0.35");
    t.render();
    t.controls.setVolume("not a number");
    t.render();
    t.controls.toggleCheckerboard();
    t.render();
    await settle();
    expect(t.bridge.log().slice(before)).toEqual([
      `set_native_player_volume {"tabId":${t.tabId},"volume":0.8,"muted":true}`,
      `set_native_player_volume {"tabId":${t.tabId},"volume":0.35,"muted":false}`,
      `set_native_player_checkerboard {"tabId":${t.tabId},"enabled":false}`,
    ]);
  });

  test("opening the media information closes the job panels; a second click closes it", async () => {
    const t = await setup();
    t.controller.updateTab(t.tabId, { convertOpen: true });
    t.controls.toggleInfo(t.tabId);
    expect(t.doc()).toMatchObject({ infoOpen: true, convertOpen: false, sequenceOpen: false });
    t.controls.toggleInfo(t.tabId);
    expect(t.doc().infoOpen).toBe(false);
  });

  test("while playing the controls hide 2000 ms after the last move; leaving the page hides them at once", async () => {
    const t = await setup();
    t.controls.showControls();
    vi.advanceTimersByTime(HIDE_DELAY_MS - 1);
    expect(t.controller.getState().controlsVisible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(t.controller.getState().controlsVisible).toBe(false);
    t.controls.showControls();
    expect(t.controller.getState().controlsVisible).toBe(true);
    t.controls.pointerLeft();
    expect(t.controller.getState().controlsVisible).toBe(false);
    // PlayerApp's unmount cancels a pending hide.
    t.controls.showControls();
    t.unmount();
    vi.advanceTimersByTime(HIDE_DELAY_MS);
    expect(t.controller.getState().controlsVisible).toBe(true);
  });
});
