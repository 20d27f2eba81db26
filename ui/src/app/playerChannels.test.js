import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred } from "../bridge/fakeBridge.js";
import { createPlayerChannels } from "./playerChannels.js";

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

describe("commands that must arrive in order", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  test("each call of a tab starts once the one before has answered or failed, however long that takes", async () => {
    const answers = [deferred(), deferred(), deferred(), deferred()];
    const started = [];
    const channels = createPlayerChannels((command, args) => {
      started.push(args.n);
      return answers[args.n].promise;
    });
    const results = [0, 1, 2, 3].map((n) => channels.call("stop_native_player", { tabId: 1, n }));
    results.forEach((r) => r.catch(() => {}));
    await settle();
    expect(started).toEqual([0]);
    answers[0].resolve(null);
    await settle();
    expect(started).toEqual([0, 1]);
    answers[1].reject("no native player session");
    await settle();
    expect(started).toEqual([0, 1, 2]);
    // The third is not answered for a minute: nothing else of the tab is sent meanwhile.
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(started).toEqual([0, 1, 2]);
    answers[2].resolve(null);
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
      const shown = ["visible", "playing", "seconds"].filter((k) => k in args).map((k) => ` ${args[k]}`);
      const key = `${command} ${args.tabId}${shown.join("")}`;
      sent.push(key);
      const answer = deferred();
      pending.set(key, answer);
      return answer.promise;
    };
    return { invoke, sent, answer: (key, value = null) => pending.get(key).resolve(value) };
  }

  test("each tab has its own channel: a call waiting in one tab holds back no other tab", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    channels.call("set_native_player_playing", { tabId: 1, playing: true });
    channels.call("set_native_player_playing", { tabId: 1, playing: false });
    channels.call("seek_native_player", { tabId: 2, seconds: 1 });
    channels.call("seek_native_player", { tabId: 2, seconds: 2 });
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1 true", "seek_native_player 2 1"]);
    core.answer("seek_native_player 2 1");
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1 true", "seek_native_player 2 1", "seek_native_player 2 2"]);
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

  test("while a call is on its way, the tab's later calls of one kind wait as one: the newest", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    const results = [
      channels.call("set_native_player_playing", { tabId: 1, playing: true }),
      channels.call("set_native_player_playing", { tabId: 1, playing: false }),
      channels.call("seek_native_player", { tabId: 1, seconds: 1 }),
      channels.call("set_native_player_visible", { tabId: 1, visible: false }),
      channels.call("seek_native_player", { tabId: 1, seconds: 2 }),
      channels.call("set_native_player_playing", { tabId: 1, playing: true }),
    ];
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1 true"]);
    core.answer("set_native_player_playing 1 true", "first");
    await settle();
    expect(core.sent.slice(1)).toEqual(["set_native_player_visible 1 false"]);
    core.answer("set_native_player_visible 1 false", "hidden");
    await settle();
    expect(core.sent.slice(2)).toEqual(["seek_native_player 1 2"]);
    core.answer("seek_native_player 1 2", "seeked");
    await settle();
    expect(core.sent.slice(3)).toEqual(["set_native_player_playing 1 true"]);
    core.answer("set_native_player_playing 1 true", "last");
    // A call taken over answers what the call that took its place answered.
    expect(await Promise.all(results)).toEqual(["first", "last", "seeked", "hidden", "seeked", "last"]);
    expect(core.sent).toHaveLength(4);
    await expect(channels.idle(1)).resolves.toBeUndefined();
  });

  test("a stop or a start is never merged, nor anything across it", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    channels.call("set_native_player_playing", { tabId: 1, playing: true });
    channels.call("set_native_player_playing", { tabId: 1, playing: false });
    channels.call("stop_native_player", { tabId: 1 });
    channels.call("start_native_player", { tabId: 1 });
    channels.call("stop_native_player", { tabId: 1 });
    channels.call("start_native_player", { tabId: 1 });
    channels.call("set_native_player_playing", { tabId: 1, playing: true });
    const expected = [
      "set_native_player_playing 1 true",
      "set_native_player_playing 1 false",
      "stop_native_player 1",
      "start_native_player 1",
      "stop_native_player 1",
      "start_native_player 1",
      "set_native_player_playing 1 true",
    ];
    for (let i = 0; i < expected.length; i += 1) {
      await settle();
      expect(core.sent).toEqual(expected.slice(0, i + 1));
      core.answer(expected[i]);
    }
  });

  test("a show taken over by the tab's next state holds back no other tab's show; the last shown draws", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    channels.call("set_native_player_playing", { tabId: 1, playing: false }); // on its way
    channels.call("set_native_player_visible", { tabId: 1, visible: true }); // waits behind it
    channels.call("set_native_player_visible", { tabId: 2, visible: true }); // waits for tab 1's show
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1 false"]);
    // Tab 1 shown again after tab 2: its waiting show is taken over by one that follows tab 2's.
    channels.call("set_native_player_visible", { tabId: 1, visible: true });
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1 false", "set_native_player_visible 2 true"]);
    core.answer("set_native_player_playing 1 false");
    await settle();
    expect(core.sent).toHaveLength(2);
    core.answer("set_native_player_visible 2 true");
    await settle();
    expect(core.sent.slice(2)).toEqual(["set_native_player_visible 1 true"]);
  });

  // Tab 2's show waits behind the tab's own call on its way and behind tab 1's show, which the
  // core has not answered; then it is taken over while waiting, and tab 3 is shown or started.
  // What goes out: while tab 1's show is unanswered, once it has answered, and once the show
  // of tab 2 that took the place of the first (if any) has answered.
  const HIDE_2 = "set_native_player_visible 2 false";
  const SHOW_2 = "set_native_player_visible 2 true";
  const SHOW_3 = "set_native_player_visible 3 true";
  const START_3 = "start_native_player 3";
  const takeovers = {
    "a hide": ["set_native_player_visible", { tabId: 2, visible: false }],
    "a newer show": ["set_native_player_visible", { tabId: 2, visible: true }],
  };
  const nextCalls = {
    "a show": ["set_native_player_visible", { tabId: 3, visible: true }],
    "a start": ["start_native_player", { tabId: 3 }],
  };
  test.each([
    { takeover: "a hide", next: "a show", whileUnanswered: [HIDE_2], onceAnswered: [SHOW_3], afterTab2: [] },
    { takeover: "a hide", next: "a start", whileUnanswered: [HIDE_2], onceAnswered: [START_3], afterTab2: [] },
    { takeover: "a newer show", next: "a show", whileUnanswered: [], onceAnswered: [SHOW_2], afterTab2: [SHOW_3] },
    { takeover: "a newer show", next: "a start", whileUnanswered: [], onceAnswered: [SHOW_2], afterTab2: [START_3] },
  ])(
    "a show taken over by $takeover while the show before it is unanswered: $next of another tab still waits for that show",
    async ({ takeover, next, whileUnanswered, onceAnswered, afterTab2 }) => {
      const core = heldCore();
      const channels = createPlayerChannels(core.invoke);
      channels.call("set_native_player_visible", { tabId: 1, visible: true }); // on its way
      channels.call("set_native_player_playing", { tabId: 2, playing: false }); // on its way
      channels.call("set_native_player_visible", { tabId: 2, visible: true }); // waits behind both
      channels.call(...takeovers[takeover]);
      channels.call(...nextCalls[next]);
      await settle();
      // The two tabs' first calls, in either order.
      expect(core.sent.slice().sort()).toEqual(["set_native_player_playing 2 false", "set_native_player_visible 1 true"]);
      const later = () => core.sent.slice(2);
      core.answer("set_native_player_playing 2 false");
      await settle();
      expect(later()).toEqual(whileUnanswered);
      core.answer("set_native_player_visible 1 true");
      await settle();
      expect(later()).toEqual([...whileUnanswered, ...onceAnswered]);
      if (onceAnswered.includes(SHOW_2)) core.answer(SHOW_2);
      await settle();
      expect(later()).toEqual([...whileUnanswered, ...onceAnswered, ...afterTab2]);
    },
  );

  test("a start waits for the shows sent before it in other tabs; later shows do not wait for it", async () => {
    const core = heldCore();
    const channels = createPlayerChannels(core.invoke);
    channels.call("set_native_player_playing", { tabId: 1, playing: false }); // on its way
    channels.call("set_native_player_visible", { tabId: 1, visible: true });
    channels.call("start_native_player", { tabId: 2 });
    channels.call("set_native_player_visible", { tabId: 3, visible: true });
    await settle();
    expect(core.sent).toEqual(["set_native_player_playing 1 false"]);
    core.answer("set_native_player_playing 1 false");
    await settle();
    expect(core.sent.slice(1)).toEqual(["set_native_player_visible 1 true"]);
    core.answer("set_native_player_visible 1 true");
    await settle();
    expect(core.sent.slice(2).sort()).toEqual(["set_native_player_visible 3 true", "start_native_player 2"]);
  });
});
