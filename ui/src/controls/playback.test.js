import { describe, expect, test, vi } from "vitest";
import {
  clampSeekTarget,
  createSeekBar,
  PRIMARY_BUTTON,
  muteIconName,
  seekProgress,
  shownDuration,
  togglePlayback,
  volumeProgress,
} from "./playback.js";

const nativeTab = (fields = {}) => ({
  tabId: 4,
  previewMode: "native",
  isPlaying: true,
  currentTime: 0,
  duration: 10,
  metadata: { durationSecs: 10 },
  ...fields,
});

// A tab store as PlayerApp keeps it: updateTab merges into the newest document.
function store(tab) {
  const state = { tab };
  const calls = [];
  return {
    state,
    calls,
    activeTab: () => state.tab,
    updateTab: (tabId, fields) => {
      if (!state.tab || state.tab.tabId !== tabId) return;
      const changes = typeof fields === "function" ? fields(state.tab) : fields;
      if (changes) state.tab = { ...state.tab, ...changes };
    },
    invoke: vi.fn((command, args) => {
      calls.push([command, args]);
      return Promise.resolve(null);
    }),
  };
}

describe("derived values", () => {
  test.each([
    [{ duration: 12, metadata: { durationSecs: 10 } }, 12],
    [{ duration: 0, metadata: { durationSecs: 10 } }, 10],
    [{ duration: 0, metadata: { durationSecs: 0 } }, 0],
    [{ duration: 0, metadata: null }, 0],
  ])("shown duration of %j is %s", (fields, expected) => {
    expect(shownDuration(nativeTab(fields))).toBe(expected);
  });

  test("progress of the sliders", () => {
    expect(seekProgress(nativeTab({ currentTime: 2.5, duration: 10 }))).toBe(25);
    expect(seekProgress(nativeTab({ currentTime: 3, duration: 0, metadata: null }))).toBe(0);
    expect(volumeProgress(0.8, false)).toBe(80);
    expect(volumeProgress(0.8, true)).toBe(0);
  });

  test.each([
    [0.8, false, "volume"],
    [0.8, true, "muted"],
    [0, false, "muted"],
  ])("volume %s muted %s shows the %s icon", (volume, muted, icon) => {
    expect(muteIconName(volume, muted)).toBe(icon);
  });

  test.each([
    [5, 10, 5],
    [-2, 10, 0],
    [12, 10, 10],
    [12, 0, 12],
    [-2, 0, -2],
    [12, NaN, 12],
    [12, Infinity, 12],
  ])("seek target %s with duration %s is %s", (value, duration, expected) => {
    expect(clampSeekTarget(value, duration)).toBe(expected);
  });
});

describe("togglePlayback", () => {
  test("a taken request flips the tab's playing state", async () => {
    const s = store(nativeTab({ isPlaying: true }));
    await togglePlayback(s);
    expect(s.calls).toEqual([["set_native_player_playing", { tabId: 4, playing: false }]]);
    expect(s.state.tab.isPlaying).toBe(false);
    await togglePlayback(s);
    expect(s.calls[1]).toEqual(["set_native_player_playing", { tabId: 4, playing: true }]);
    expect(s.state.tab.isPlaying).toBe(true);
  });

  test("the tab takes the asked state before the player answers", () => {
    const s = store(nativeTab({ isPlaying: false }));
    s.invoke.mockImplementation(() => new Promise(() => {}));
    togglePlayback(s);
    expect(s.state.tab.isPlaying).toBe(true);
  });

  test("a refused request gives the tab back the state it had", async () => {
    const s = store(nativeTab({ isPlaying: false }));
    s.invoke.mockImplementation(() => Promise.reject({ code: "internal", detail: "no native player session" }));
    await togglePlayback(s);
    expect(s.invoke).toHaveBeenCalledTimes(1);
    expect(s.state.tab.isPlaying).toBe(false);
  });

  test("a refusal arriving after a later request does not undo the later one", async () => {
    const s = store(nativeTab({ isPlaying: false }));
    let refuse;
    s.invoke.mockImplementationOnce(() => new Promise((_, reject) => (refuse = reject)));
    const first = togglePlayback(s); // play, refused later
    await togglePlayback(s); // pause, taken
    await togglePlayback(s); // play, taken
    expect(s.state.tab.isPlaying).toBe(true);
    refuse({ code: "internal" });
    await first;
    expect(s.state.tab.isPlaying).toBe(true);
  });

  test.each([
    ["no tab", null],
    ["a tab that is still opening", nativeTab({ previewMode: null })],
  ])("with %s nothing is sent", async (_, tab) => {
    const s = store(tab);
    await togglePlayback(s);
    expect(s.invoke).not.toHaveBeenCalled();
  });
});

describe("seek bar", () => {
  const seeks = (s) => s.calls.filter(([c]) => c === "seek_native_player").map(([, a]) => a.seconds);

  test("a click sends exactly one seek, when the pointer is released", () => {
    const s = store(nativeTab());
    const bar = createSeekBar(s);
    bar.pointerDown(PRIMARY_BUTTON);
    bar.change(6);
    expect(s.state.tab.currentTime).toBe(6);
    expect(seeks(s)).toEqual([]);
    expect(bar.isDragging()).toBe(true);
    bar.pointerUp(6);
    expect(bar.isDragging()).toBe(false);
    expect(s.calls).toEqual([["seek_native_player", { tabId: 4, seconds: 6 }]]);
  });

  test("a drag moves the shown position on every change and seeks once, to where it ends", () => {
    const s = store(nativeTab());
    const bar = createSeekBar(s);
    bar.pointerDown(PRIMARY_BUTTON);
    for (const v of [1, 2.5, 4, 7.25]) {
      bar.change(v);
      expect(s.state.tab.currentTime).toBe(v);
    }
    bar.pointerUp(7.25);
    expect(seeks(s)).toEqual([7.25]);
  });

  test("the keyboard seeks on every change", () => {
    const s = store(nativeTab());
    const bar = createSeekBar(s);
    bar.change(1);
    bar.change(2);
    bar.change(3);
    expect(seeks(s)).toEqual([1, 2, 3]);
    expect(s.state.tab.currentTime).toBe(3);
  });

  test("a cancelled pointer sends no seek and keeps the moved position", () => {
    const s = store(nativeTab());
    const bar = createSeekBar(s);
    bar.pointerDown(PRIMARY_BUTTON);
    bar.change(5);
    bar.pointerCancel();
    expect(bar.isDragging()).toBe(false);
    expect(seeks(s)).toEqual([]);
    expect(s.state.tab.currentTime).toBe(5);
  });

  test.each([
    ["the middle button", 1],
    ["the right button", 2],
    ["no button", undefined],
  ])("a press of %s starts no drag (statuses keep moving the position) and a change seeks at once", (_, button) => {
    const s = store(nativeTab());
    const bar = createSeekBar(s);
    bar.pointerDown(button);
    expect(bar.isDragging()).toBe(false);
    bar.change(4);
    expect(seeks(s)).toEqual([4]);
    // Its release (or the lack of one) changes nothing either.
    bar.pointerUp(4);
    expect(seeks(s)).toEqual([4]);
  });

  test("a release without a press on the bar is no seek", () => {
    const s = store(nativeTab());
    createSeekBar(s).pointerUp(3);
    expect(seeks(s)).toEqual([]);
  });

  test("targets are held inside a known duration and taken unchanged without one", () => {
    const s = store(nativeTab({ duration: 10 }));
    const bar = createSeekBar(s);
    bar.change(14);
    expect(seeks(s)).toEqual([10]);
    s.state.tab = { ...s.state.tab, duration: 0 };
    bar.change(14);
    expect(seeks(s)).toEqual([10, 14]);
    expect(s.state.tab.currentTime).toBe(14);
  });

  test("a tab that is not native moves its position but sends nothing", () => {
    const s = store(nativeTab({ previewMode: null }));
    createSeekBar(s).change(3);
    expect(s.state.tab.currentTime).toBe(3);
    expect(s.invoke).not.toHaveBeenCalled();
  });

  test("a failed seek changes nothing further", async () => {
    const s = store(nativeTab());
    s.invoke.mockImplementation(() => Promise.reject("no native player session"));
    createSeekBar(s).change(3);
    await Promise.resolve();
    expect(s.state.tab.currentTime).toBe(3);
  });
});
