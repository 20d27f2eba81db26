import { describe, expect, test } from "vitest";
import { createPlayerSettings } from "./playerSettings.js";

const initial = { volume: 0.8, muted: false, checkerboard: true, checkerboardAvailable: false };

// Runs the settings as the page does: after each render, send, then apply the state change,
// which renders again, until nothing changes. Answers every command sent, in order.
function render(settings, state, view) {
  const sent = [];
  let current = { ...state };
  for (let round = 0; round < 5; round += 1) {
    const { sends, change } = settings.update({ ...view, volume: current.volume, muted: current.muted, checkerboard: current.checkerboard });
    sent.push(...sends);
    const next = change ? { ...current, ...change } : current;
    const changed = Object.keys(next).some((k) => next[k] !== current[k]);
    current = next;
    if (!changed) return { sent, state: current };
  }
  throw new Error("the settings never settled");
}

const tab = (tabId, hasAlpha) => ({ tabId, native: true, hasMetadata: true, hasAlpha });
const noTab = { tabId: null, native: false, hasMetadata: false, hasAlpha: false };
const opening = (tabId) => ({ tabId, native: false, hasMetadata: false, hasAlpha: false });

describe("what a tab's player gets when the tab becomes active and native", () => {
  test.each([
    [
      "a source without alpha, after the initial choice",
      initial,
      tab(1, false),
      [
        ["set_native_player_volume", { tabId: 1, volume: 0.8, muted: false }],
        ["set_native_player_checkerboard", { tabId: 1, enabled: true }],
        ["set_native_player_checkerboard", { tabId: 1, enabled: false }],
      ],
      { checkerboard: false, checkerboardAvailable: false },
    ],
    [
      "a source with alpha, the choice already on",
      initial,
      tab(1, true),
      [
        ["set_native_player_volume", { tabId: 1, volume: 0.8, muted: false }],
        ["set_native_player_checkerboard", { tabId: 1, enabled: true }],
      ],
      { checkerboard: true, checkerboardAvailable: true },
    ],
    [
      "a source with alpha after a choice of off, muted",
      { ...initial, muted: true, volume: 0.3, checkerboard: false },
      tab(2, true),
      [
        ["set_native_player_volume", { tabId: 2, volume: 0.3, muted: true }],
        ["set_native_player_checkerboard", { tabId: 2, enabled: false }],
        ["set_native_player_checkerboard", { tabId: 2, enabled: true }],
      ],
      { checkerboard: true, checkerboardAvailable: true },
    ],
  ])("%s", (_, state, view, expectedSends, expectedState) => {
    const settings = createPlayerSettings();
    render(settings, state, opening(view.tabId));
    const { sent, state: after } = render(settings, state, view);
    expect(sent).toEqual(expectedSends);
    expect(after).toMatchObject(expectedState);
  });

  test("switching tabs resets the choice to each source's alpha, whatever was chosen", () => {
    const settings = createPlayerSettings();
    let state = render(settings, initial, tab(1, true)).state;
    state = { ...state, checkerboard: false }; // the user turned it off in tab 1
    expect(render(settings, state, tab(1, true)).sent).toEqual([["set_native_player_checkerboard", { tabId: 1, enabled: false }]]);
    const toPlain = render(settings, state, tab(2, false));
    expect(toPlain.sent).toEqual([
      ["set_native_player_volume", { tabId: 2, volume: 0.8, muted: false }],
      ["set_native_player_checkerboard", { tabId: 2, enabled: false }],
    ]);
    expect(toPlain.state).toMatchObject({ checkerboard: false, checkerboardAvailable: false });
    const back = render(settings, toPlain.state, tab(1, true));
    expect(back.sent.at(-1)).toEqual(["set_native_player_checkerboard", { tabId: 1, enabled: true }]);
    expect(back.state).toMatchObject({ checkerboard: true, checkerboardAvailable: true });
  });
});

describe("changes while a tab is active", () => {
  test("volume and mute go to the active tab; one volume serves every tab", () => {
    const settings = createPlayerSettings();
    let { state } = render(settings, initial, tab(1, false));
    state = { ...state, volume: 0.5, muted: false };
    expect(render(settings, state, tab(1, false)).sent).toEqual([["set_native_player_volume", { tabId: 1, volume: 0.5, muted: false }]]);
    state = { ...state, muted: true };
    expect(render(settings, state, tab(1, false)).sent).toEqual([["set_native_player_volume", { tabId: 1, volume: 0.5, muted: true }]]);
    expect(render(settings, state, tab(3, false)).sent[0]).toEqual(["set_native_player_volume", { tabId: 3, volume: 0.5, muted: true }]);
  });

  test("a render that changes nothing sends nothing", () => {
    const settings = createPlayerSettings();
    const { state } = render(settings, initial, tab(1, true));
    expect(render(settings, state, tab(1, true)).sent).toEqual([]);
  });

  test("nothing is sent while no tab, or no native tab, is active; the button is then unavailable", () => {
    const settings = createPlayerSettings();
    const start = render(settings, { ...initial, checkerboardAvailable: true }, noTab);
    expect(start.sent).toEqual([]);
    expect(start.state.checkerboardAvailable).toBe(false);
    const { state } = render(settings, initial, tab(1, true));
    const lost = render(settings, { ...state, volume: 0.2 }, opening(5));
    expect(lost.sent).toEqual([]);
    expect(lost.state).toMatchObject({ checkerboardAvailable: false, checkerboard: true });
  });

  test("an availability granted by a status stays until the active tab changes", () => {
    const settings = createPlayerSettings();
    const { state } = render(settings, initial, tab(1, false));
    const granted = render(settings, { ...state, checkerboardAvailable: true }, tab(1, false));
    expect(granted.state.checkerboardAvailable).toBe(true);
    expect(render(settings, granted.state, tab(2, false)).state.checkerboardAvailable).toBe(false);
  });
});
