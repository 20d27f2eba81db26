import { describe, expect, test } from "vitest";
import { initialPlayerState } from "./playerController.js";
import { samePageBesidesPosition, sameFieldsExcept } from "./renderedState.js";
import { newTabDocument } from "./tabDocument.js";

const tab = (id, fields = {}) => ({ ...newTabDocument(id, `/clip${id}.mov`), previewMode: "native", ...fields });
const page = (documents, fields = {}) => ({ ...initialPlayerState(), documents, activeTabId: 1, ...fields });
const base = page([tab(1, { currentTime: 2 }), tab(2)]);

describe("what PlayerApp renders of the page's state", () => {
  test.each([
    ["the same state", base, true],
    ["a copy of it", page([tab(1, { currentTime: 2 }), tab(2)]), true],
    ["the active tab's position moved", page([tab(1, { currentTime: 2.1 }), tab(2)]), true],
    ["another tab's position moved", page([tab(1, { currentTime: 2 }), tab(2, { currentTime: 5 })]), true],
    ["the tab paused", page([tab(1, { currentTime: 2, isPlaying: true }), tab(2)]), false],
    ["the duration became known", page([tab(1, { currentTime: 2, duration: 10 }), tab(2)]), false],
    ["a tab closed", page([tab(1, { currentTime: 2 })]), false],
    ["the tabs' order changed", page([tab(2), tab(1, { currentTime: 2 })]), false],
    ["another tab became active", { ...base, activeTabId: 2 }, false],
    ["the controls hid", { ...base, controlsVisible: false }, false],
    ["a field was added", { ...base, extra: 1 }, false],
  ])("%s: %s", (_, next, same) => {
    expect(samePageBesidesPosition(base, next)).toBe(same);
  });

  test("fields compare by Object.is, and the ignored ones not at all", () => {
    expect(sameFieldsExcept({ a: NaN, b: 1 }, { a: NaN, b: 2 }, ["b"])).toBe(true);
    expect(sameFieldsExcept({ a: 0 }, { a: -0 })).toBe(false);
    expect(sameFieldsExcept({ a: 1 }, { a: 1, b: undefined })).toBe(true);
  });
});
