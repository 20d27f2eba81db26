import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred } from "../bridge/fakeBridge.js";
import { createOrderedSender, createPlayerChannels, MAX_WAIT_MS } from "./playerChannels.js";

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

describe("commands that must arrive in order", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  test("each call starts once the one before has answered, failed or been waited for too long", async () => {
    const answers = [deferred(), deferred(), deferred(), deferred()];
    const started = [];
    const call = createOrderedSender((command, args) => {
      started.push(args.n);
      return answers[args.n].promise;
    });
    const results = [0, 1, 2, 3].map((n) => call("set_native_player_checkerboard", { n }));
    results.forEach((r) => r.catch(() => {}));
    await settle();
    expect(started).toEqual([0]);
    answers[0].resolve(null);
    await settle();
    expect(started).toEqual([0, 1]);
    answers[1].reject("no native player session");
    await settle();
    expect(started).toEqual([0, 1, 2]);
    // The third never answers: the fourth goes after the bounded wait.
    vi.advanceTimersByTime(MAX_WAIT_MS - 1);
    await settle();
    expect(started).toEqual([0, 1, 2]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(started).toEqual([0, 1, 2, 3]);
    await expect(results[1]).rejects.toBe("no native player session");
    answers[3].resolve("ok");
    await expect(results[3]).resolves.toBe("ok");
  });

  // A core that answers when the test says: each call waits in `pending` under "command tab".
  function heldCore() {
    const pending = new Map();
    const sent = [];
    const invoke = (command, args) => {
      const key = `${command} ${args.tabId}${"visible" in args ? ` ${args.visible}` : ""}`;
      sent.push(key);
      const answer = deferred();
      pending.set(key, answer);
      return answer.promise;
    };
    return { invoke, sent, answer: (key) => pending.get(key).resolve(null) };
  }

  test("each tab has its own channel: a call waiting in one tab holds back no other tab", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    channels.call("set_native_player_playing", { tabId: 1, playing: true });
    channels.call("set_native_player_playing", { tabId: 1, playing: false });
    channels.call("seek_native_player", { tabId: 2, seconds: 1 });
    channels.call("seek_native_player", { tabId: 2, seconds: 2 });
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1", "seek_native_player 2"]);
    core.answer("seek_native_player 2");
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1", "seek_native_player 2", "seek_native_player 2"]);
    expect(channels.has(1)).toBe(true);
    channels.forget(1);
    expect(channels.has(1)).toBe(false);
  });

  test("a show waits for the show sent before it in another tab, so the last tab shown draws", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    // A switch from 1 to 2 and straight back.
    channels.call("set_native_player_visible", { tabId: 1, visible: false });
    channels.call("set_native_player_visible", { tabId: 2, visible: true });
    channels.call("set_native_player_visible", { tabId: 2, visible: false });
    channels.call("set_native_player_visible", { tabId: 1, visible: true });
    await settle();
    expect(core.sent).toEqual(["set_native_player_visible 1 false", "set_native_player_visible 2 true"]);
    core.answer("set_native_player_visible 1 false");
    await settle();
    // Tab 1's own order allows its show now, but tab 2's show has not answered yet.
    expect(core.sent).toHaveLength(2);
    core.answer("set_native_player_visible 2 true");
    await settle();
    expect(core.sent.slice(2).sort()).toEqual(["set_native_player_visible 1 true", "set_native_player_visible 2 false"]);
  });
});
