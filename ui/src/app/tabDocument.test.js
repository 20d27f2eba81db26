import { describe, expect, test } from "vitest";
import { fileNameOf, isBusyElsewhere, isReady, newTabDocument } from "./tabDocument.js";
import { rectOf } from "./rect.js";

describe("tab documents", () => {
  test.each([
    ["/media/clips/red.mov", "red.mov"],
    ["C:\\media\\CLIP.MOV", "CLIP.MOV"],
    ["/mixed\\sep/last.mkv", "last.mkv"],
    ["plain.mp4", "plain.mp4"],
    ["/media/clips/", ""],
  ])("the file name of %s is %j", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  test("ready means metadata, no loading, no error, no job and no job error", () => {
    const base = { ...newTabDocument(1, "/a.mov"), metadata: { durationSecs: 1 }, loading: false };
    expect(isReady(base)).toBe(true);
    for (const change of [{ metadata: null }, { loading: true }, { error: { code: "x" } }, { jobKind: "convert" }, { jobError: { code: "x" } }]) {
      expect([change, isReady({ ...base, ...change })]).toEqual([change, false]);
    }
    expect(isReady(null)).toBe(false);
    expect(isBusyElsewhere([base, { ...base, tabId: 2, jobKind: "export" }], 1)).toBe(true);
    expect(isBusyElsewhere([base, { ...base, tabId: 2, jobKind: "export" }], 2)).toBe(false);
  });

  test("a rectangle is at least 1 × 1, and 800 × 600 while the element is not in the page", () => {
    const element = (r) => ({ isConnected: true, getBoundingClientRect: () => r });
    expect(rectOf(element({ left: 4.5, top: -2, width: 0, height: 0.5 }))).toEqual({ x: 4.5, y: -2, width: 1, height: 1 });
    expect(rectOf({ isConnected: false })).toEqual({ x: 0, y: 0, width: 800, height: 600 });
  });
});
