import { describe, expect, test } from "vitest";
import { takesSpaceKey } from "./keyboard.js";

// A key event's target: an element of a tag name that answers `matches` like the page's DOM.
const element = (tag) => ({ matches: (selector) => selector.split(",").map((s) => s.trim()).includes(tag) });
const native = { tabId: 1, previewMode: "native", jobKind: null };

describe("the Space key", () => {
  test.each([
    ["on the page body", "Space", element("body"), native, true],
    ["on the player area", "Space", element("div"), native, true],
    ["without a target", "Space", null, native, true],
    ["on a button", "Space", element("button"), native, false],
    ["on an input", "Space", element("input"), native, false],
    ["on a text area", "Space", element("textarea"), native, false],
    ["on a select", "Space", element("select"), native, false],
    ["while the tab runs a conversion", "Space", element("body"), { ...native, jobKind: "convert" }, false],
    ["while the tab runs an export", "Space", element("body"), { ...native, jobKind: "export" }, false],
    ["with no tab", "Space", element("body"), null, false],
    ["while the tab is still opening", "Space", element("body"), { ...native, previewMode: null }, false],
    ["another key", "Enter", element("body"), native, false],
    ["the key K", "KeyK", element("body"), native, false],
  ])("%s", (_, code, target, tab, taken) => {
    expect(takesSpaceKey({ code, target }, tab)).toBe(taken);
  });
});
