import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createFakeBridge, deferred, unknownCommandText } from "../bridge/fakeBridge.js";
import { createPlaybackControls } from "../controls/controls.js";
import { createPlayerController, FIRST_FRAME_TIMEOUT_MS } from "./playerController.js";

const META = (extra = {}) => ({
  codecName: "hap",
  container: "mov,mp4,m4a,3gp,3g2,mj2",
  width: 320,
  height: 240,
  fps: 25,
  durationSecs: 3,
  fileSizeBytes: 1000,
  pixFmt: "rgb0",
  hasAlpha: false,
  ...extra,
});

// Lets every pending promise step run.
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

const MAIN_RECT = { left: 0, top: 0, width: 1024, height: 700 };

// Sent commands ("command {args}") grouped by their tab, each tab's in the order they went out:
// the tabs' channels keep each tab's order, not the order between tabs.
function perTab(lines) {
  const tabs = {};
  for (const line of lines) {
    const tabId = JSON.parse(line.slice(line.indexOf(" ") + 1)).tabId;
    (tabs[tabId] ??= []).push(line);
  }
  return tabs;
}

function setup({ start } = {}) {
  const bridge = createFakeBridge();
  bridge.on("start_native_player", start ?? ((args) => META({ durationSecs: args.tabId })));
  const warnings = [];
  const controller = createPlayerController({ bridge, warn: (w) => warnings.push(w) });
  controller.setMainElement({ isConnected: true, getBoundingClientRect: () => MAIN_RECT });
  const unmount = controller.mount();
  const doc = (tabId) => controller.documentOf(tabId);
  const state = () => controller.getState();
  const logFrom = (n) => bridge.log().slice(n);
  return { bridge, controller, warnings, unmount, doc, state, logFrom };
}

// Opens a file and lets its first frame arrive.
async function openPlaying(t, path) {
  const opened = t.controller.openPath(path);
  await opened;
  const tabId = t.state().activeTabId;
  t.bridge.emit("native-player-first-frame", { tabId });
  return tabId;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("opening a file", () => {
  test("calls the commands in order with the whole player area, after the status listener", async () => {
    let statusListeners = -1;
    const t = setup({
      start: () => {
        statusListeners = t.bridge.listenerCount("native-player-status");
        return META();
      },
    });
    await t.controller.openPath("/media/clips/red.mov");
    expect(t.bridge.log()).toEqual([
      'start_preview_session {"tabId":1}',
      'stop_native_player {"tabId":1}',
      'start_native_player {"tabId":1,"path":"/media/clips/red.mov"}',
    ]);
    expect(t.bridge.calls[2].args.rect).toEqual({ x: 0, y: 0, width: 1024, height: 700 });
    expect(statusListeners).toBe(1);
    expect(t.doc(1)).toMatchObject({
      fileName: "red.mov",
      previewMode: "native",
      metadata: META(),
      duration: 3,
      isPlaying: true,
      loading: true,
      error: null,
    });
  });

  test("a failing stop is ignored; the previous native tab is paused and hidden before the next open", async () => {
    const t = setup();
    t.bridge.on("stop_native_player", () => {
      throw { code: "internal", detail: "stopping failed" };
    });
    await openPlaying(t, "/a.mov");
    const before = t.bridge.calls.length;
    await t.controller.openPath("/b.mov");
    expect(perTab(t.logFrom(before))).toEqual({
      1: ['set_native_player_playing {"tabId":1,"playing":false}', 'set_native_player_visible {"tabId":1,"visible":false}'],
      2: [
        'start_preview_session {"tabId":2}',
        'stop_native_player {"tabId":2}',
        'start_native_player {"tabId":2,"path":"/b.mov"}',
      ],
    });
    expect(t.state().activeTabId).toBe(2);
    expect(t.doc(1).isPlaying).toBe(true);
    expect(t.doc(2).previewMode).toBe("native");
  });

  test("without the root element the start rectangle is 800 × 600", async () => {
    const t = setup();
    t.controller.setMainElement(null);
    await t.controller.openPath("/a.mov");
    expect(t.bridge.calls[2].args.rect).toEqual({ x: 0, y: 0, width: 800, height: 600 });
  });

  test.each([
    ["a cancelled preview shows nothing", { code: "previewCancelled" }, null],
    ["an AppError is kept", { code: "probeFailed", detail: "ffprobe exit 1" }, { code: "probeFailed", detail: "ffprobe exit 1" }],
    ["a shell text becomes internal", "invalid args `path`", { code: "internal", detail: "invalid args `path`" }],
  ])("a failed start: %s", async (_, failure, shown) => {
    const t = setup({
      start: () => {
        throw failure;
      },
    });
    await t.controller.openPath("/not-media.txt");
    expect(t.doc(1)).toMatchObject({ error: shown, previewMode: null, loading: false, metadata: null });
    vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS);
    expect(t.warnings).toEqual([]);
  });

  test("a failed status listener ends the open with its failure, and the next open tries again", async () => {
    const t = setup();
    t.bridge.refuseNextListen(1);
    await t.controller.openPath("/a.mov");
    expect(t.doc(1).error).toEqual({ code: "internal", detail: "listen refused" });
    expect(t.bridge.commandNames()).not.toContain("start_native_player");
    await t.controller.openPath("/b.mov");
    expect(t.doc(2).previewMode).toBe("native");
    expect(t.bridge.listenerCount("native-player-status")).toBe(1);
  });

  test("a command the core does not offer is refused with the shell's text", async () => {
    const t = setup();
    await expect(t.bridge.invoke("no_such_command", {})).rejects.toBe(unknownCommandText("no_such_command"));
  });
});

describe("the first frame", () => {
  test("removes the loading overlay of its tab, active or not", async () => {
    const t = setup();
    await t.controller.openPath("/a.mov");
    await t.controller.openPath("/b.mov");
    expect([t.doc(1).loading, t.doc(2).loading]).toEqual([true, true]);
    t.bridge.emit("native-player-first-frame", { tabId: 1 });
    expect([t.doc(1).loading, t.doc(2).loading]).toEqual([false, true]);
    t.bridge.emit("native-player-first-frame", { tabId: "2" });
    t.bridge.emit("native-player-first-frame", null);
    expect(t.doc(2).loading).toBe(true);
    vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS);
    expect(t.warnings).toHaveLength(1);
  });

  test("arriving before the start answers, it still ends the loading", async () => {
    const answer = deferred();
    const t = setup({ start: () => answer.promise });
    const opened = t.controller.openPath("/a.mov");
    await settle();
    expect(t.bridge.commandNames()).toContain("start_native_player");
    t.bridge.emit("native-player-first-frame", { tabId: 1 });
    answer.resolve(META());
    await opened;
    expect(t.doc(1)).toMatchObject({ loading: false, previewMode: "native", isPlaying: true });
    expect(t.controller.requestRecord(1).awaitingFirstFrame).toBe(false);
    vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS);
    expect(t.warnings).toEqual([]);
  });

  test("missing, the loading overlay goes 5000 ms after the start answered, with a warning", async () => {
    const t = setup();
    await t.controller.openPath("/a.mov");
    vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS - 1);
    expect(t.doc(1).loading).toBe(true);
    expect(t.warnings).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.doc(1)).toMatchObject({ loading: false, isPlaying: true, currentTime: 0 });
    expect(t.warnings).toEqual([
      "native player: 初回フレーム通知が 5000ms 以内に来ませんでした。読み込みオーバーレイを外します",
    ]);
    expect(t.controller.requestRecord(1).awaitingFirstFrame).toBe(false);
  });

  test("unmounting cancels the waits and removes the listener", async () => {
    const t = setup();
    await t.controller.openPath("/a.mov");
    t.unmount();
    expect(t.bridge.listenerCount("native-player-first-frame")).toBe(0);
    vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS);
    expect(t.warnings).toEqual([]);
    expect(t.doc(1).loading).toBe(true);
  });
});

describe("tabs", () => {
  test("ids start at 1 and are never reused after every tab has closed", async () => {
    const t = setup();
    await openPlaying(t, "/a.mov");
    await openPlaying(t, "/b.mov");
    await t.controller.closeTabDocument(1);
    await t.controller.closeTabDocument(2);
    expect(t.state()).toMatchObject({ documents: [], activeTabId: null });
    await t.controller.openPath("/c.mov");
    expect(t.state().documents.map((d) => d.tabId)).toEqual([3]);
  });

  test.each([
    ["the active middle tab: its right-hand neighbour", [1, 2, 3], 2, 2, 3],
    ["the active last tab: its left-hand neighbour", [1, 2, 3], 3, 3, 2],
    ["an inactive tab: the active one stays", [1, 2, 3], 3, 1, 3],
    ["the only tab: none", [1], 1, 1, null],
  ])("closing %s", async (_, tabs, active, closed, expected) => {
    const t = setup();
    for (const n of tabs) await openPlaying(t, `/clip${n}.mov`);
    t.controller.selectTab(active);
    await settle();
    const before = t.bridge.calls.length;
    await t.controller.closeTabDocument(closed);
    await settle();
    expect(t.state().activeTabId).toBe(expected);
    expect(t.state().documents.map((d) => d.tabId)).toEqual(tabs.filter((n) => n !== closed));
    const sent = [`close_tab {"tabId":${closed}}`];
    if (closed === active && expected !== null) {
      sent.push(
        `set_native_player_visible {"tabId":${expected},"visible":true}`,
        `set_native_player_playing {"tabId":${expected},"playing":true}`,
      );
    }
    expect(t.logFrom(before)).toEqual(sent);
    expect(t.bridge.commandNames()).not.toContain("cancel_conversion");
  });

  test("closing a busy tab cancels its job before close_tab; failures do not stop the close", async () => {
    const t = setup();
    t.bridge.on("cancel_conversion", () => {
      throw { code: "internal" };
    });
    t.bridge.on("close_tab", () => {
      throw "closing failed";
    });
    await openPlaying(t, "/a.mov");
    t.controller.requestRecord(1).jobRequestId = 3;
    t.controller.updateTab(1, { jobKind: "convert" });
    const before = t.bridge.calls.length;
    await t.controller.closeTabDocument(1);
    expect(t.logFrom(before)).toEqual(['cancel_conversion {"requestId":3}', 'close_tab {"tabId":1}']);
    expect(t.state().documents).toEqual([]);
  });

  test("switching pauses and hides the old tab, shows and resumes the new one with its own playing state", async () => {
    const t = setup();
    await openPlaying(t, "/a.mov");
    await openPlaying(t, "/b.mov");
    t.controller.updateTab(1, { isPlaying: false });
    const before = t.bridge.calls.length;
    t.controller.selectTab(1);
    t.controller.selectTab(1);
    await settle();
    expect(perTab(t.logFrom(before))).toEqual({
      2: ['set_native_player_playing {"tabId":2,"playing":false}', 'set_native_player_visible {"tabId":2,"visible":false}'],
      1: ['set_native_player_visible {"tabId":1,"visible":true}', 'set_native_player_playing {"tabId":1,"playing":false}'],
    });
    expect(t.doc(2).isPlaying).toBe(true);
    expect(t.state()).toMatchObject({ activeTabId: 1, controlsVisible: true });
  });

  test("updateTab merges by id on the newest list and does nothing for a closed tab", async () => {
    const t = setup();
    await openPlaying(t, "/a.mov");
    t.controller.updateTab(1, (doc) => ({ currentTime: doc.duration - 1 }));
    expect(t.doc(1).currentTime).toBe(0);
    const documents = t.state().documents;
    t.controller.updateTab(99, { loading: true });
    expect(t.state().documents).toBe(documents);
  });
});

describe("statuses", () => {
  test("only the active tab's statuses change its document; closed tabs' statuses change nothing", async () => {
    const t = setup();
    await openPlaying(t, "/a.mov");
    await openPlaying(t, "/b.mov");
    let unsubscribe = t.controller.followActiveStatus(2);
    t.bridge.emit("native-player-status", { tabId: 2, playing: true, currentTime: 1.25, duration: 3, hasAlpha: false });
    t.bridge.emit("native-player-status", { tabId: 1, playing: false, currentTime: 2, duration: 3, hasAlpha: true });
    expect(t.doc(2)).toMatchObject({ currentTime: 1.25, duration: 3 });
    expect(t.doc(1).currentTime).toBe(0);
    expect(t.state().checkerboardAvailable).toBe(false);

    t.bridge.emit("native-player-status", { tabId: 2, playing: false, currentTime: 3, duration: 0, hasAlpha: true });
    expect(t.doc(2)).toMatchObject({ currentTime: 3, duration: 3, isPlaying: false });
    expect(t.state().checkerboardAvailable).toBe(true);

    t.controller.setSeekDragging(true);
    t.bridge.emit("native-player-status", { tabId: 2, playing: true, currentTime: 0.5, duration: 3, hasAlpha: false });
    expect(t.doc(2)).toMatchObject({ currentTime: 3, isPlaying: false });
    t.controller.setSeekDragging(false);

    const documents = t.state().documents;
    await t.controller.closeTabDocument(2);
    t.bridge.emit("native-player-status", { tabId: 2, playing: true, currentTime: 2, duration: 3, hasAlpha: false });
    expect(t.state().documents).toEqual(documents.filter((d) => d.tabId !== 2));
    unsubscribe();
    unsubscribe = null;
  });

  test("a tab left keeps the playing state it resumes with, should its paused status still come", async () => {
    const t = setup();
    await openPlaying(t, "/a.mov");
    await openPlaying(t, "/b.mov");
    t.controller.selectTab(1);
    const unfollow = t.controller.followActiveStatus(1);
    t.controller.selectTab(2); // the page's subscription moves to tab 2 only after the next render
    await settle();
    t.bridge.emit("native-player-status", { tabId: 1, playing: false, currentTime: 2, duration: 3, hasAlpha: false });
    unfollow();
    expect(t.doc(1)).toMatchObject({ isPlaying: true, currentTime: 2 });
    const before = t.bridge.calls.length;
    t.controller.selectTab(1);
    await settle();
    expect(t.logFrom(before)).toContain('set_native_player_playing {"tabId":1,"playing":true}');
  });

  test("a status that repeats what the tab holds renders nothing; the next change is shown", async () => {
    const t = setup();
    await openPlaying(t, "/a.mov");
    const unsubscribe = t.controller.followActiveStatus(1);
    const paused = { tabId: 1, playing: false, currentTime: 1.5, duration: 3, hasAlpha: false };
    t.bridge.emit("native-player-status", paused);
    const held = t.state();
    let renders = 0;
    const stop = t.controller.subscribe(() => { renders += 1; });
    for (let i = 0; i < 5; i += 1) t.bridge.emit("native-player-status", { ...paused });
    expect(renders).toBe(0);
    expect(t.state()).toBe(held);

    t.bridge.emit("native-player-status", { ...paused, currentTime: 1.6 });
    expect(renders).toBe(1);
    expect(t.doc(1)).toMatchObject({ currentTime: 1.6, isPlaying: false, duration: 3 });
    t.bridge.emit("native-player-status", { ...paused, currentTime: 1.6, playing: true });
    expect(renders).toBe(2);
    expect(t.doc(1).isPlaying).toBe(true);
    stop();
    unsubscribe();
  });

  test("one shell listener serves every tab; concurrent callers share one registration", async () => {
    const t = setup();
    const listen = vi.spyOn(t.bridge, "listen");
    await Promise.all([t.controller.ensureStatusListener(), t.controller.ensureStatusListener()]);
    const seen = [];
    const off1 = t.controller.subscribeStatus(1, (s) => seen.push(`1:${s.currentTime}`));
    t.controller.subscribeStatus(2, (s) => seen.push(`2:${s.currentTime}`));
    await settle();
    t.bridge.emit("native-player-status", { tabId: 1, currentTime: 1 });
    t.bridge.emit("native-player-status", { tabId: 2, currentTime: 2 });
    t.bridge.emit("native-player-status", { tabId: "1", currentTime: 3 });
    off1();
    t.bridge.emit("native-player-status", { tabId: 1, currentTime: 4 });
    expect(seen).toEqual(["1:1", "2:2"]);
    expect(listen.mock.calls.filter(([event]) => event === "native-player-status")).toHaveLength(1);
  });
});

describe("a start that answers late", () => {
  test("for a tab no longer active: its player is paused and hidden, and the active tab draws again", async () => {
    const answers = new Map();
    const t = setup({
      start: (args) => {
        const d = deferred();
        answers.set(args.tabId, d);
        return d.promise;
      },
    });
    const first = t.controller.openPath("/a.mov");
    await settle();
    const second = t.controller.openPath("/b.mov");
    await settle();
    answers.get(2).resolve(META());
    await second;
    const before = t.bridge.calls.length;
    answers.get(1).resolve(META());
    await first;
    await settle();
    expect(perTab(t.logFrom(before))).toEqual({
      1: ['set_native_player_playing {"tabId":1,"playing":false}', 'set_native_player_visible {"tabId":1,"visible":false}'],
      2: ['set_native_player_visible {"tabId":2,"visible":true}'],
    });
    expect(t.state().activeTabId).toBe(2);
    expect(t.doc(1)).toMatchObject({ previewMode: "native", isPlaying: true });

    // Selecting it later shows and resumes it.
    const later = t.bridge.calls.length;
    t.controller.selectTab(1);
    await settle();
    expect(perTab(t.logFrom(later))[1]).toEqual([
      'set_native_player_visible {"tabId":1,"visible":true}',
      'set_native_player_playing {"tabId":1,"playing":true}',
    ]);
  });

  test("selecting a tab that is still opening sends nothing for it; it plays when its start answers", async () => {
    const answers = new Map();
    const t = setup({
      start: (args) => {
        const d = deferred();
        answers.set(args.tabId, d);
        return d.promise;
      },
    });
    const first = t.controller.openPath("/a.mov");
    await settle();
    const second = t.controller.openPath("/b.mov");
    await settle();
    const before = t.bridge.calls.length;
    t.controller.selectTab(1);
    expect(t.logFrom(before)).toEqual([]);
    answers.get(1).resolve(META());
    await first;
    expect(t.logFrom(before)).toEqual([]);
    expect(t.doc(1)).toMatchObject({ previewMode: "native", isPlaying: true });
    answers.get(2).resolve(META());
    await second;
    await settle();
    expect(perTab(t.logFrom(before))).toEqual({
      2: ['set_native_player_playing {"tabId":2,"playing":false}', 'set_native_player_visible {"tabId":2,"visible":false}'],
      1: ['set_native_player_visible {"tabId":1,"visible":true}'],
    });
  });

  test("for a tab closed while it opened: its player is stopped", async () => {
    const answer = deferred();
    const t = setup({ start: () => answer.promise });
    const opened = t.controller.openPath("/a.mov");
    await settle();
    await t.controller.closeTabDocument(1);
    const before = t.bridge.calls.length;
    answer.resolve(META());
    await opened;
    expect(t.logFrom(before)).toEqual(['stop_native_player {"tabId":1}']);
    expect(t.state().documents).toEqual([]);
    vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS);
    expect(t.warnings).toEqual([]);
  });

  test("for a tab closed while it opened beside a playing tab: the playing tab draws again", async () => {
    const answers = new Map();
    const t = setup({
      start: (args) => {
        if (args.tabId === 1) return META();
        const d = deferred();
        answers.set(args.tabId, d);
        return d.promise;
      },
    });
    await openPlaying(t, "/a.mov");
    const opened = t.controller.openPath("/b.mov");
    await settle();
    await t.controller.closeTabDocument(2);
    expect(t.state().activeTabId).toBe(1);
    await settle();
    const before = t.bridge.calls.length;
    answers.get(2).resolve(META());
    await opened;
    await settle();
    expect(t.logFrom(before)).toEqual([
      'stop_native_player {"tabId":2}',
      'set_native_player_visible {"tabId":1,"visible":true}',
    ]);
  });

  test("for a tab closed before its start was sent: no player is started", async () => {
    const session = deferred();
    const t = setup();
    t.bridge.on("start_preview_session", () => session.promise);
    const opened = t.controller.openPath("/a.mov");
    await settle();
    await t.controller.closeTabDocument(1);
    session.resolve(1);
    await opened;
    expect(t.bridge.commandNames()).not.toContain("start_native_player");
  });
});

// A core that keeps a registry of players as the real one does: a start puts its tab's player
// in place just before it answers, and close_tab and stop_native_player stop whatever player
// the tab has when they run, which here is when they answer. The test decides when a held
// command answers.
function playerRegistryCore(bridge) {
  const players = []; // { tabId, stops }
  const running = new Map(); // tab id -> player
  const held = new Map(); // "command tabId" -> deferred
  const stopTab = (tabId) => {
    const player = running.get(tabId);
    if (!player) return;
    player.stops += 1;
    running.delete(tabId);
  };
  const hold = (command, tabId, then) => {
    const answer = deferred();
    held.set(`${command} ${tabId}`, answer);
    return answer.promise.then(then);
  };
  bridge.on("start_native_player", ({ tabId }) => {
    const start = () => {
      stopTab(tabId);
      const player = { tabId, stops: 0 };
      players.push(player);
      running.set(tabId, player);
      return META();
    };
    return tabId === 1 ? hold("start_native_player", tabId, start) : start();
  });
  bridge.on("close_tab", ({ tabId }) => hold("close_tab", tabId, () => stopTab(tabId) ?? null));
  bridge.on("stop_native_player", ({ tabId }) => stopTab(tabId) ?? null);
  return {
    players,
    runningTabs: () => Array.from(running.keys()),
    // Answers a held command; false when the page never sent it.
    answer(command, tabId) {
      const answer = held.get(`${command} ${tabId}`);
      held.delete(`${command} ${tabId}`);
      answer?.resolve();
      return !!answer;
    },
  };
}

describe("a tab closed in the last moments of its start", () => {
  const cases = [];
  for (const closeAnswers of ["before", "after"]) {
    for (const active of [true, false]) {
      for (const closedWhen of ["before", "after"]) cases.push([closeAnswers, active ? "active" : "inactive", closedWhen]);
    }
  }

  test.each(cases)(
    "close_tab answering %s start_native_player, the tab %s, closed %s the start was sent: every player started is stopped once",
    async (closeAnswers, activeness, closedWhen) => {
      const t = setup();
      const core = playerRegistryCore(t.bridge);
      const session = deferred();
      t.bridge.on("start_preview_session", ({ tabId }) => (tabId === 1 && closedWhen === "before" ? session.promise : 1));
      const opened = t.controller.openPath("/a.mov");
      await settle();
      if (activeness === "inactive") await openPlaying(t, "/b.mov");
      expect(t.state().activeTabId).toBe(activeness === "active" ? 1 : 2);

      const closed = t.controller.closeTabDocument(1);
      await settle();
      session.resolve(1);
      await settle();
      const [first, second] =
        closeAnswers === "before" ? ["close_tab", "start_native_player"] : ["start_native_player", "close_tab"];
      core.answer(first, 1);
      await settle();
      core.answer(second, 1);
      await Promise.all([opened, closed]);
      await settle();

      expect(core.players.filter((p) => p.tabId === 1).map((p) => p.stops)).toEqual(
        closedWhen === "before" ? [] : [1],
      );
      expect(core.runningTabs()).toEqual(activeness === "active" ? [] : [2]);
      expect(t.state().documents.map((d) => d.tabId)).toEqual(activeness === "active" ? [] : [2]);
      expect(t.controller.trackedTabs()).not.toContain(1);
      vi.advanceTimersByTime(FIRST_FRAME_TIMEOUT_MS);
      expect(t.warnings).toEqual([]);
    },
  );
});

// A core that carries out the player commands it holds in the reverse of the order they came
// in, as its pool of workers may: each round takes every command waiting, applies them newest
// first, then answers them. Its players are the state the page cannot see: playing, hidden,
// and the one tab that may draw.
function outOfOrderCore(bridge) {
  const players = new Map(); // tab id -> { playing, hidden }
  let drawing = null;
  let waiting = [];
  bridge.on("start_native_player", ({ tabId }) => {
    players.set(tabId, { playing: true, hidden: false });
    drawing = tabId;
    return META();
  });
  const effects = {
    set_native_player_playing: (player, args) => (player.playing = args.playing),
    set_native_player_visible: (player, args) => {
      player.hidden = !args.visible;
      if (args.visible) drawing = args.tabId;
    },
  };
  for (const command of Object.keys(effects)) {
    bridge.on(command, (args) => {
      const answer = deferred();
      waiting.push({ command, args, answer });
      return answer.promise;
    });
  }
  return {
    async drain() {
      for (let round = 0; round < 100 && (await settle(), waiting.length > 0); round += 1) {
        const batch = waiting.reverse();
        waiting = [];
        for (const { command, args } of batch) effects[command](players.get(args.tabId), args);
        for (const { answer } of batch) answer.resolve(null);
      }
    },
    // Carries out one waiting command (the oldest or the newest), then every player sends its
    // status; the command is answered after that.
    async step(pick) {
      await settle();
      if (waiting.length === 0) return;
      const { command, args, answer } = pick === "newest" ? waiting.pop() : waiting.shift();
      effects[command](players.get(args.tabId), args);
      this.sendStatuses();
      answer.resolve(null);
      await settle();
    },
    sendStatuses() {
      for (const [tabId, p] of players) {
        bridge.emit("native-player-status", { tabId, playing: p.playing, currentTime: 1, duration: 3, hasAlpha: false });
      }
    },
    // "tab: playing|paused shown|hidden", and which tab draws.
    seen() {
      const tabs = Array.from(players, ([tabId, p]) => `${tabId}: ${p.playing ? "playing" : "paused"} ${p.hidden ? "hidden" : "shown"}`);
      return { tabs, drawing };
    },
  };
}

describe("player commands reach the core in the order the page sent them", () => {
  async function twoPlayingTabs() {
    const t = setup();
    const core = outOfOrderCore(t.bridge);
    const controls = createPlaybackControls(t.controller, { target: null });
    await openPlaying(t, "/a.mov");
    await openPlaying(t, "/b.mov");
    t.controller.selectTab(1);
    await core.drain();
    expect(core.seen()).toEqual({ tabs: ["1: playing shown", "2: paused hidden"], drawing: 1 });
    return { t, core, controls };
  }

  test("Space on a paused tab and at once a switch away: the tab left is paused and hidden", async () => {
    const { t, core, controls } = await twoPlayingTabs();
    const paused = controls.togglePlayback();
    await core.drain();
    await paused;
    expect(core.seen().tabs[0]).toBe("1: paused shown");
    const playing = controls.togglePlayback(); // Space
    t.controller.selectTab(2);
    await core.drain();
    await playing;
    expect(core.seen()).toEqual({ tabs: ["1: paused hidden", "2: playing shown"], drawing: 2 });
  });

  test.each([
    [10, 1],
    [9, 2],
  ])("%i fast switches from tab 1 end with only tab %i playing, shown and drawing", async (switches, last) => {
    const { t, core } = await twoPlayingTabs();
    for (let i = 1; i <= switches; i += 1) t.controller.selectTab(i % 2 === 1 ? 2 : 1);
    expect(t.state().activeTabId).toBe(last);
    await core.drain();
    const other = 3 - last;
    expect(core.seen().drawing).toBe(last);
    expect(core.seen().tabs.sort()).toEqual(
      [`${last}: playing shown`, `${other}: paused hidden`].sort(),
    );
  });

  // A slow core: between two clicks it carries out one command, and every player sends its
  // status, which still tells the state from before the commands waiting behind it. The page
  // follows the active tab's statuses, as the page's view does.
  test.each([
    [10, 1, "oldest"],
    [9, 2, "oldest"],
    [10, 1, "newest"],
    [9, 2, "newest"],
  ])("%i fast switches with statuses on the way end with only tab %i playing (%s command first)", async (switches, last, pick) => {
    const { t, core } = await twoPlayingTabs();
    let unfollow = t.controller.followActiveStatus(1);
    for (let i = 1; i <= switches; i += 1) {
      t.controller.selectTab(i % 2 === 1 ? 2 : 1);
      await core.step(pick);
      unfollow();
      unfollow = t.controller.followActiveStatus(t.state().activeTabId);
    }
    await core.drain();
    core.sendStatuses();
    unfollow();
    const other = 3 - last;
    expect(core.seen().drawing).toBe(last);
    expect(core.seen().tabs.sort()).toEqual([`${last}: playing shown`, `${other}: paused hidden`].sort());
    // The tab left plays again when chosen again.
    expect([t.doc(1).isPlaying, t.doc(2).isPlaying]).toEqual([true, true]);
  });
});

// A core that stalls: it takes the player commands as they come, carries out none of them
// for 3 s, then carries out every one waiting, in the order its workers happen to take them
// (the oldest or the newest first), and answers them; then it stalls again. Its players are the
// state the page cannot see.
const STALL_MS = 3000;

function stallingCore(bridge, pick) {
  const players = new Map(); // tab id -> { playing, hidden }
  let drawing = null;
  let waiting = [];
  let timer = null;
  const playerOf = (tabId) => {
    const player = players.get(tabId);
    if (!player) throw "no native player session";
    return player;
  };
  const effects = {
    stop_native_player: ({ tabId }) => {
      players.delete(tabId);
      if (drawing === tabId) drawing = null;
      return null;
    },
    start_native_player: ({ tabId }) => {
      players.set(tabId, { playing: true, hidden: false });
      drawing = tabId;
      return META();
    },
    set_native_player_playing: ({ tabId, playing }) => {
      playerOf(tabId).playing = playing;
      return null;
    },
    set_native_player_visible: ({ tabId, visible }) => {
      playerOf(tabId).hidden = !visible;
      if (visible) drawing = tabId;
      return null;
    },
  };
  for (const command of Object.keys(effects)) {
    bridge.on(command, (args) => {
      const answer = deferred();
      waiting.push({ command, args, answer });
      return answer.promise;
    });
  }
  function carryOutWaiting() {
    const batch = pick === "newest" ? waiting.reverse() : waiting;
    waiting = [];
    for (const { command, args, answer } of batch) {
      try {
        answer.resolve(effects[command](args));
      } catch (failure) {
        answer.reject(failure);
      }
    }
    timer = setTimeout(carryOutWaiting, STALL_MS);
  }
  timer = setTimeout(carryOutWaiting, STALL_MS);
  return {
    stop: () => clearTimeout(timer),
    seen() {
      const tabs = Array.from(players, ([tabId, p]) => `${tabId}: ${p.playing ? "playing" : "paused"} ${p.hidden ? "hidden" : "shown"}`);
      return { tabs: tabs.sort(), drawing };
    },
  };
}

describe("a core that stalls 3 s and then carries out what waits in any order", () => {
  const advance = async (ms) => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle();
  };

  // Tab 1 paused and shown (a Space plays it), tab 2 paused and hidden (it plays again when
  // chosen).
  async function twoTabsOnAStallingCore(pick) {
    const t = setup();
    const core = stallingCore(t.bridge, pick);
    const controls = createPlaybackControls(t.controller, { target: null });
    t.controller.openPath("/a.mov");
    await advance(4 * STALL_MS);
    t.controller.openPath("/b.mov");
    await advance(4 * STALL_MS);
    t.controller.selectTab(1);
    await advance(4 * STALL_MS);
    controls.togglePlayback();
    await advance(4 * STALL_MS);
    expect(core.seen()).toEqual({ tabs: ["1: paused shown", "2: paused hidden"], drawing: 1 });
    return { t, core, controls };
  }

  const scenarios = [
    ["space", "switch"],
    ["switch", "space", "switch"],
    ["switch", "switch", "switch"],
    ["space", "switch", "space", "switch", "switch"],
    ["open", "switch", "space"],
    ["switch", "open", "switch", "switch"],
    ["space", "open", "space"],
    ["switch", "switch", "open"],
    ["space", "switch", "switch", "open", "switch"],
    ["space", "switch", "switch"],
    ["switch", "space", "switch", "switch"],
  ];
  const cases = scenarios.flatMap((steps) => ["oldest", "newest"].map((pick) => [steps.join(", "), pick, steps]));

  test.each(cases)("%s, one a second (%s first): only the active tab plays, is shown and draws", async (_, pick, steps) => {
    const { t, core, controls } = await twoTabsOnAStallingCore(pick);
    // What the person asked of each tab: a Space on a tab that shows its picture turns it, a
    // tab chosen again resumes as it was left, a new tab plays.
    const asked = new Map([
      [1, false],
      [2, true],
    ]);
    let opened = 2;
    for (const step of steps) {
      if (step === "space") {
        const active = t.state().documents.find((d) => d.tabId === t.state().activeTabId);
        if (active.previewMode === "native") asked.set(active.tabId, !asked.get(active.tabId));
        controls.togglePlayback();
      }
      if (step === "open") {
        opened += 1;
        asked.set(opened, true);
        t.controller.openPath(`/${opened}.mov`);
      }
      if (step === "switch") {
        const ids = t.state().documents.map((d) => d.tabId);
        t.controller.selectTab(ids[(ids.indexOf(t.state().activeTabId) + 1) % ids.length]);
      }
      await advance(1000);
    }
    await advance(10 * STALL_MS);
    core.stop();
    expectOnlyActiveAsAsked(t, core, asked);
  });

  // Three tabs opened in turn, each playing, tab 1 active again.
  async function threePlayingTabsOnAStallingCore(pick) {
    const t = setup();
    const core = stallingCore(t.bridge, pick);
    for (const path of ["/a.mov", "/b.mov", "/c.mov"]) {
      t.controller.openPath(path);
      await advance(4 * STALL_MS);
    }
    t.controller.selectTab(1);
    await advance(4 * STALL_MS);
    expect(core.seen()).toEqual({ tabs: ["1: playing shown", "2: paused hidden", "3: paused hidden"], drawing: 1 });
    return { t, core };
  }

  // Clicks on tabs a fifth of a second apart, right after the core carried out what waited:
  // it holds every command of the clicks, then carries them out at once.
  const clickRows = [[2, 3, 2, 1], [3, 1, 3, 2], [2, 3, 1, 2, 1], [2, 3, 1]];
  const clickCases = clickRows.flatMap((tabs) => ["oldest", "newest"].map((pick) => [tabs.join(", "), pick, tabs]));

  test.each(clickCases)("clicks on tabs %s within one stall (%s first): only the last tab clicked plays, is shown and draws", async (_, pick, tabs) => {
    const { t, core } = await threePlayingTabsOnAStallingCore(pick);
    for (const tabId of tabs) {
      t.controller.selectTab(tabId);
      await advance(200);
    }
    expect(t.state().activeTabId).toBe(tabs.at(-1));
    await advance(10 * STALL_MS);
    core.stop();
    expectOnlyActiveAsAsked(t, core, new Map([[1, true], [2, true], [3, true]]));
  });

  // The active tab plays or stands as the person asked (`asked`: tab id -> playing), and the
  // page says so; every other tab is paused and hidden; the active tab's player draws.
  function expectOnlyActiveAsAsked(t, core, asked) {
    const active = t.state().activeTabId;
    const seen = core.seen();
    const activeSeen = seen.tabs.find((line) => line.startsWith(`${active}: `));
    expect(activeSeen).toBe(`${active}: ${asked.get(active) ? "playing" : "paused"} shown`);
    expect(t.doc(active).isPlaying).toBe(asked.get(active));
    const others = t.state().documents.filter((d) => d.tabId !== active);
    expect(seen.tabs.filter((line) => line !== activeSeen)).toEqual(others.map((d) => `${d.tabId}: paused hidden`).sort());
    expect(seen.drawing).toBe(active);
  }
});

describe("drops and the open dialog", () => {
  test("dragging shows the overlay; a drop opens only its first path; a leave hides it", async () => {
    const t = setup();
    t.bridge.emit("kelvoro://drag-enter", { paths: [], position: { x: 1, y: 1 } });
    expect(t.state().dragging).toBe(true);
    t.bridge.emit("kelvoro://drag-leave", {});
    expect(t.state().dragging).toBe(false);
    t.bridge.emit("kelvoro://drag-over", { position: { x: 2, y: 2 } });
    expect(t.state().dragging).toBe(true);
    t.bridge.emit("kelvoro://drag-drop", { paths: ["/v/one.mov", "/v/two.mov"], position: { x: 2, y: 2 } });
    expect(t.state().dragging).toBe(false);
    await settle();
    expect(t.state().documents.map((d) => d.filePath)).toEqual(["/v/one.mov"]);
    t.bridge.emit("kelvoro://drag-drop", { paths: [""] });
    t.bridge.emit("kelvoro://drag-drop", { paths: [] });
    expect(t.state().documents).toHaveLength(1);
  });

  test("the dialog asks for one file with one video filter; a cancel or a failure changes nothing", async () => {
    const t = setup();
    t.bridge.answerNextDialog(null);
    await t.controller.chooseFileToOpen("Video files");
    t.bridge.answerNextDialog(Promise.reject("dialog failed"));
    await t.controller.chooseFileToOpen("Video files");
    expect(t.state().documents).toEqual([]);
    expect(t.bridge.calls).toEqual([]);
    t.bridge.answerNextDialog("/v/CLIP.MOV");
    await t.controller.chooseFileToOpen("動画ファイル");
    expect(t.bridge.dialogCalls[2].options).toEqual({
      multiple: false,
      directory: false,
      filters: [{ name: "動画ファイル", extensions: ["mov", "mp4", "m4v", "avi", "mkv", "mxf"] }],
    });
    expect(t.doc(1)).toMatchObject({ fileName: "CLIP.MOV", filePath: "/v/CLIP.MOV" });
  });

  test("a file whose name is not text gets a tab that says why, from a drop or the dialog, and no command", async () => {
    const t = setup();
    t.bridge.emit("kelvoro://drag-drop", { paths: [], unreadablePaths: ["/v/caf\uFFFD.mov"], position: { x: 2, y: 2 } });
    // The shell's refusal names the file in its parameter "name"; its detail is only shown.
    const refusal = {
      code: "invalidSourcePath",
      detail: "the shell's own words, which the page does not read",
      params: { name: "/v/na\uFFFDve.mov" },
    };
    t.bridge.answerNextDialog(Promise.reject(refusal));
    await t.controller.chooseFileToOpen("Video files");
    expect(t.bridge.calls).toEqual([]);
    expect(t.state().documents.map((d) => [d.tabId, d.fileName, d.loading, d.error])).toEqual([
      [
        1,
        "caf\uFFFD.mov",
        false,
        {
          code: "invalidSourcePath",
          detail: "/v/caf\uFFFD.mov: the file name is not UTF-8 text",
          params: { name: "/v/caf\uFFFD.mov" },
        },
      ],
      [2, "na\uFFFDve.mov", false, refusal],
    ]);
    expect(t.state().activeTabId).toBe(2);
    // A readable path in the same drop wins, as the first path always does.
    t.bridge.emit("kelvoro://drag-drop", { paths: ["/v/ok.mov"], unreadablePaths: ["/v/x\uFFFD.mov"] });
    await settle();
    expect(t.state().documents.at(-1)).toMatchObject({ tabId: 3, filePath: "/v/ok.mov" });
  });
});
