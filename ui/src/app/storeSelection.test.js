import { describe, expect, test } from "vitest";
import { createSelection, writeStoreChanges } from "./storeSelection.js";

describe("a selection from the store", () => {
  const byName = (a, b) => a.name === b.name;

  test("keeps its last value while the selected part is equal, and takes the next one that differs", () => {
    const selection = createSelection((s) => ({ name: s.name }), byName);
    const first = selection({ name: "a", position: 1 });
    expect(selection({ name: "a", position: 2 })).toBe(first);
    const changed = selection({ name: "b", position: 2 });
    expect(changed).toEqual({ name: "b" });
    expect(changed).not.toBe(first);
    expect(selection({ name: "b", position: 3 })).toBe(changed);
  });

  test("selects nothing again for the same state object", () => {
    let selects = 0;
    const selection = createSelection((s) => {
      selects += 1;
      return s.name;
    });
    const state = { name: "a" };
    selection(state);
    selection(state);
    expect(selects).toBe(1);
    selection({ name: "a" });
    expect(selects).toBe(2);
  });

  test("compares with Object.is when no equality is given", () => {
    const selection = createSelection((s) => s.value);
    expect(selection({ value: NaN })).toBeNaN();
    expect(selection({ value: 0 })).toBe(0);
    expect(Object.is(selection({ value: -0 }), -0)).toBe(true);
  });
});

describe("writing a store's changes", () => {
  function store(initial) {
    let state = initial;
    const listeners = new Set();
    return {
      getState: () => state,
      subscribe(listener) {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
      set(next) {
        state = next;
        for (const listener of Array.from(listeners)) listener();
      },
      listeners,
    };
  }
  const secondOf = (s) => ({ second: Math.floor(s.time) });
  const sameSecond = (a, b) => a.second === b.second;

  test("writes each changed part once, nothing for a change that leaves it equal, and nothing once stopped", () => {
    const s = store({ time: 0.1 });
    const written = [];
    const stop = writeStoreChanges(s, secondOf, sameSecond, (part) => written.push(part.second));
    for (const time of [0.2, 0.9, 1.0, 1.5, 3.2, 0.4]) s.set({ time });
    expect(written).toEqual([1, 3, 0]);
    stop();
    expect(s.listeners.size).toBe(0);
    s.set({ time: 7 });
    expect(written).toEqual([1, 3, 0]);
  });
});
