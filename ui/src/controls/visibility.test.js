import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { controlBarShown, createControlsHider, HIDE_DELAY_MS, rootShowsControls } from "./visibility.js";

const playing = { tabId: 1, isPlaying: true, jobKind: null };
const paused = { ...playing, isPlaying: false };
const busy = { ...playing, jobKind: "convert" };

describe("hiding the controls", () => {
  let tab;
  let visible;
  let hider;
  beforeEach(() => {
    vi.useFakeTimers();
    tab = playing;
    visible = true;
    hider = createControlsHider({ activeTab: () => tab, setControlsVisible: (v) => { visible = v; } });
  });
  afterEach(() => {
    hider.dispose();
    vi.useRealTimers();
  });

  test("they hide 2000 ms after the last pointer move while playing", () => {
    hider.showControls();
    vi.advanceTimersByTime(HIDE_DELAY_MS - 1);
    expect(visible).toBe(true);
    hider.showControls(); // a move restarts the wait
    vi.advanceTimersByTime(HIDE_DELAY_MS - 1);
    expect(visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(visible).toBe(false);
  });

  test("a pointer move shows hidden controls again", () => {
    hider.showControls();
    vi.advanceTimersByTime(HIDE_DELAY_MS);
    expect(visible).toBe(false);
    hider.showControls();
    expect(visible).toBe(true);
  });

  test.each([
    ["paused", paused],
    ["running a job", busy],
    ["with no tab", null],
  ])("they stay while %s", (_, state) => {
    tab = state;
    hider.showControls();
    vi.advanceTimersByTime(HIDE_DELAY_MS * 5);
    expect(visible).toBe(true);
  });

  test("pausing (which shows the controls) cancels a pending hide", () => {
    hider.showControls();
    vi.advanceTimersByTime(1000);
    tab = paused;
    hider.showControls();
    vi.advanceTimersByTime(HIDE_DELAY_MS * 2);
    expect(visible).toBe(true);
  });

  test("leaving the page hides them at once while playing, and not while paused", () => {
    hider.pointerLeft();
    expect(visible).toBe(false);
    visible = true;
    tab = paused;
    hider.pointerLeft();
    expect(visible).toBe(true);
  });

  test("dispose cancels the pending hide", () => {
    hider.showControls();
    hider.dispose();
    vi.advanceTimersByTime(HIDE_DELAY_MS * 2);
    expect(visible).toBe(true);
  });
});

describe("what shows", () => {
  test.each([
    // controlsVisible, tab, root (and the pointer), control bar
    [true, playing, true, true],
    [false, playing, false, false],
    [false, paused, true, true],
    [false, busy, true, false],
    [false, null, true, true],
  ])("visible %s with %j: root %s, bar %s", (controlsVisible, tab, root, bar) => {
    expect(rootShowsControls(controlsVisible, tab)).toBe(root);
    expect(controlBarShown(controlsVisible, tab)).toBe(bar);
  });
});
