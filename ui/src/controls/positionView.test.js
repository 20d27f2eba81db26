import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeBridge } from "../bridge/fakeBridge.js";
import { createPlayerController, initialPlayerState } from "../app/playerController.js";
import { samePageBesidesPosition } from "../app/renderedState.js";
import { createSelection } from "../app/storeSelection.js";
import { newTabDocument } from "../app/tabDocument.js";
import {
  sameSeekRender,
  sameSeekView,
  sameTimePresence,
  sameTimeView,
  seekView,
  timeView,
  writeHiddenSeekView,
  writeTimeView,
} from "./positionView.js";

const playing = (fields = {}) => ({
  ...newTabDocument(1, "/a.mov"), previewMode: "native", loading: false, isPlaying: true, currentTime: 2,
  duration: 10, ...fields,
});
const page = (tab, fields = {}) => ({ ...initialPlayerState(), documents: [tab], activeTabId: tab.tabId, ...fields });
const hidden = (tab) => page(tab, { controlsVisible: false });
const shown = (tab) => page(tab, { controlsVisible: true });
const BAR = 760; // pixels: a 10 s clip moves the thumb a pixel in about 13 ms

describe("what the seek bar shows", () => {
  test("its value, length and progress", () => {
    expect(seekView(shown(playing({ currentTime: 2.5 })), BAR)).toMatchObject({ value: 2.5, max: 10, progress: 25 });
    expect(seekView(shown(playing({ currentTime: 12 })), BAR)).toMatchObject({ value: 10, max: 10 });
    expect(seekView(shown(playing({ duration: 0, metadata: { durationSecs: 4 } })), BAR)).toMatchObject({ max: 4 });
    expect(seekView({ ...initialPlayerState() }, BAR)).toBeNull();
  });

  const hour = (currentTime) => playing({ currentTime, duration: 3600 });
  test.each([
    ["hidden, the position moved within its second", hidden(playing()), hidden(playing({ currentTime: 2.1 })), BAR, true],
    ["hidden, the shown second changed", hidden(playing()), hidden(playing({ currentTime: 2.6 })), BAR, false],
    ["hidden, the duration changed within its second", hidden(playing()), hidden(playing({ duration: 10.2 })), BAR, true],
    ["hidden, the shown duration changed", hidden(playing()), hidden(playing({ duration: 12 })), BAR, false],
    ["shown, the thumb stays on its pixel", shown(playing()), shown(playing({ currentTime: 2.005 })), BAR, true],
    ["shown, the thumb moved a pixel", shown(playing()), shown(playing({ currentTime: 2.1 })), BAR, false],
    ["shown, an hour's clip moved a second: the same pixel", shown(hour(100)), shown(hour(101)), BAR, true],
    ["shown, an hour's clip moved five seconds", shown(hour(100)), shown(hour(105)), BAR, false],
    ["shown, the bar's width not known: every move", shown(playing()), shown(playing({ currentTime: 2.005 })), 0, false],
    ["shown, the length became known at the start", shown(playing({ currentTime: 0, duration: 0 })),
      shown(playing({ currentTime: 0 })), BAR, false],
    ["the bar is being shown: it takes the newest position", hidden(playing()), shown(playing({ currentTime: 2.1 })), BAR, false],
    ["the bar is being hidden", shown(playing()), hidden(playing()), BAR, false],
    ["the tab paused: a paused tab's bar shows", hidden(playing()), hidden(playing({ isPlaying: false })), BAR, false],
    ["another tab became active", hidden(playing()), hidden(playing({ tabId: 2 })), BAR, false],
  ])("%s", (_, previous, next, width, same) => {
    expect(sameSeekView(seekView(previous, width), seekView(next, width))).toBe(same);
  });
});

describe("when the seek bar renders rather than being written", () => {
  test.each([
    ["hidden, the shown second changed: written", hidden(playing()), hidden(playing({ currentTime: 2.6 })), true],
    ["hidden, the shown duration changed: written", hidden(playing()), hidden(playing({ duration: 12 })), true],
    ["shown, the thumb moved a pixel", shown(playing()), shown(playing({ currentTime: 2.1 })), false],
    ["shown, the thumb stays on its pixel", shown(playing()), shown(playing({ currentTime: 2.005 })), true],
    ["the bar is being shown", hidden(playing()), shown(playing({ currentTime: 2.1 })), false],
    ["the bar is being hidden", shown(playing()), hidden(playing()), false],
    ["another tab became active", hidden(playing()), hidden(playing({ tabId: 2 })), false],
    ["the last tab went", hidden(playing()), { ...initialPlayerState() }, false],
  ])("%s", (_, previous, next, same) => {
    expect(sameSeekRender(seekView(previous, BAR), seekView(next, BAR))).toBe(same);
  });
});

// An input or a text element as far as the writes reach it.
function fakeElement() {
  const properties = {};
  return {
    attributes: {},
    properties,
    value: "",
    textContent: "",
    setAttribute(name, value) {
      this.attributes[name] = value;
    },
    style: { setProperty: (name, value) => (properties[name] = value) },
  };
}

describe("writing the position into the rendered elements", () => {
  test("the hidden bar gets the value, length and progress its render would set", () => {
    const input = fakeElement();
    writeHiddenSeekView(input, seekView(hidden(playing({ currentTime: 2.5 })), BAR));
    expect(input).toMatchObject({ value: "2.5", attributes: { max: "10" }, properties: { "--range-progress": "25%" } });
  });

  test("a shown bar, a missing bar or no input is not written", () => {
    const input = fakeElement();
    writeHiddenSeekView(input, seekView(shown(playing({ currentTime: 2.5 })), BAR));
    writeHiddenSeekView(input, null);
    expect(input).toMatchObject({ value: "", attributes: {}, properties: {} });
    expect(() => writeHiddenSeekView(null, seekView(hidden(playing()), BAR))).not.toThrow();
  });

  test("the time display gets both texts", () => {
    const [current, total] = [fakeElement(), fakeElement()];
    writeTimeView(current, total, timeView(hidden(playing({ currentTime: 62.4, duration: 3725 }))));
    expect([current.textContent, total.textContent]).toEqual(["1:02", "1:02:05"]);
    expect(() => writeTimeView(null, null, timeView(hidden(playing())))).not.toThrow();
  });

  test("the time display renders only when it comes or goes", () => {
    expect(sameTimePresence(timeView(shown(playing())), timeView(shown(playing({ currentTime: 7 }))))).toBe(true);
    expect(sameTimePresence(timeView(shown(playing())), timeView({ ...initialPlayerState() }))).toBe(false);
  });
});

describe("what the time display shows", () => {
  test.each([
    ["the position within its second", playing({ currentTime: 2.1 }), true],
    ["the next second", playing({ currentTime: 2.6 }), false],
    ["the length", playing({ duration: 12 }), false],
    ["another tab at the same time", playing({ tabId: 2 }), true],
  ])("%s", (_, next, same) => {
    expect(sameTimeView(timeView(shown(playing())), timeView(shown(next)))).toBe(same);
  });

  test("its texts", () => {
    expect(timeView(shown(playing({ currentTime: 62.4, duration: 3725 })))).toEqual({ current: "1:02", total: "1:02:05" });
    expect(timeView({ ...initialPlayerState() })).toBeNull();
  });
});

describe("the player's statuses in the page's store", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  // Counts how often each reader of the store gets a new value while `emitting` runs.
  function changesWhile(controller, emitting) {
    const readers = {
      page: createSelection((s) => s, samePageBesidesPosition),
      seekBar: createSelection((s) => seekView(s, BAR), sameSeekRender),
      seekBarWrites: createSelection((s) => seekView(s, BAR), (a, b) => sameSeekView(a, b) || !!b?.shown),
      time: createSelection(timeView, sameTimePresence),
      timeWrites: createSelection(timeView, sameTimeView),
    };
    const last = {};
    const changes = Object.fromEntries(Object.keys(readers).map((name) => [name, 0]));
    for (const [name, read] of Object.entries(readers)) last[name] = read(controller.getState());
    const stop = controller.subscribe(() => {
      for (const [name, read] of Object.entries(readers)) {
        const value = read(controller.getState());
        if (value !== last[name]) changes[name] += 1;
        last[name] = value;
      }
    });
    emitting();
    stop();
    return changes;
  }

  test("ten a second render nothing while the bar is hidden, and only the seek bar while shown; the texts and the hidden bar are written once a second", async () => {
    const bridge = createFakeBridge();
    bridge.on("start_native_player", () => ({ durationSecs: 10, hasAlpha: false }));
    const controller = createPlayerController({ bridge });
    controller.setMainElement({ isConnected: true, getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }) });
    controller.mount();
    await controller.openPath("/a.mov");
    bridge.emit("native-player-first-frame", { tabId: 1 });
    const stop = controller.followActiveStatus(1);
    const statuses = (from, count) => () => {
      for (let i = 0; i < count; i += 1) {
        bridge.emit("native-player-status", { tabId: 1, playing: true, currentTime: from + i / 10, duration: 10, hasAlpha: false });
      }
    };
    statuses(0, 1)();
    controller.setState({ controlsVisible: false });
    expect(changesWhile(controller, statuses(0.05, 30))).toEqual({
      page: 0, seekBar: 0, seekBarWrites: 3, time: 0, timeWrites: 3,
    });
    controller.setState({ controlsVisible: true });
    expect(changesWhile(controller, statuses(3.05, 30))).toEqual({
      page: 0, seekBar: 30, seekBarWrites: 0, time: 0, timeWrites: 3,
    });
    stop();
  });
});
