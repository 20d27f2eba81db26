import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred } from "../bridge/fakeBridge.js";
import { createOrderedSender, MAX_WAIT_MS } from "./orderedSender.js";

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
});
