import { describe, expect, test } from "vitest";
import { revealsActiveTab, scrollToReveal, wheelScrollLeft } from "./tabBarScroll.js";

// A row 1700px wide in a view 700px wide: it scrolls from 0 to 1000.
const row = { viewWidth: 700, contentWidth: 1700 };

describe("when the row brings its active tab into view", () => {
  const tabs = (activeTabId, ...tabIds) => ({ activeTabId, tabIds });
  test.each([
    ["the first tab opens", tabs(null), tabs(1, 1), true],
    ["a tab opens beside others", tabs(2, 1, 2), tabs(3, 1, 2, 3), true],
    ["a tab opens, then is made active", tabs(2, 1, 2, 3), tabs(3, 1, 2, 3), true],
    ["the first tab opens, then is made active", tabs(null, 1), tabs(1, 1), true],
    ["another tab is chosen", tabs(3, 1, 2, 3), tabs(1, 1, 2, 3), true],
    ["a tab other than the active one closes", tabs(3, 1, 2, 3), tabs(3, 2, 3), false],
    ["the active tab closes and the one after it takes its place", tabs(2, 1, 2, 3), tabs(3, 1, 3), false],
    ["the active last tab closes and the one before it takes its place", tabs(3, 1, 2, 3), tabs(2, 1, 2), false],
    ["the last tab closes", tabs(1, 1), tabs(null), false],
    ["nothing changes", tabs(2, 1, 2), tabs(2, 1, 2), false],
  ])("%s", (_, shown, next, expected) => {
    expect(revealsActiveTab(shown, next)).toBe(expected);
  });
});

describe("the scroll position that brings a span of the tab row into view", () => {
  test.each([
    ["a span in view stays where it is", 100, [300, 500], 100],
    ["a span left of the view comes to its left edge, with the margin", 500, [300, 500], 292],
    ["a span right of the view comes to its right edge, with the margin", 0, [816, 1046], 354],
    ["a span wider than the view shows its start", 400, [100, 900], 92],
    ["the first tab shows the row's start", 300, [8, 208], 0],
    ["the last tab shows the row's end, no further", 0, [1600, 1692], 1000],
  ])("%s", (_, scrollLeft, [start, end], expected) => {
    expect(scrollToReveal({ ...row, scrollLeft, start, end, margin: 8 })).toBe(expected);
  });

  test("a row narrower than its view stays at its start", () => {
    expect(scrollToReveal({ scrollLeft: 0, viewWidth: 700, contentWidth: 500, start: 300, end: 500, margin: 8 })).toBe(0);
  });
});

describe("the sideways move of a wheel turned over the tab bar", () => {
  test.each([
    ["down moves the row towards its end", 100, { deltaY: 53 }, 153],
    ["up moves the row towards its start", 100, { deltaY: -53 }, 47],
    ["up near the start stops at the start", 20, { deltaY: -53 }, 0],
    ["down near the end stops at the end", 980, { deltaY: 53 }, 1000],
    ["up at the start leaves the wheel alone", 0, { deltaY: -53 }, null],
    ["down at the end leaves the wheel alone", 1000, { deltaY: 53 }, null],
    ["a mostly sideways wheel is the scroll area's own", 100, { deltaX: 40, deltaY: 10 }, null],
    ["a wheel that moves nothing", 100, { deltaY: 0 }, null],
    ["a wheel in lines moves by lines", 100, { deltaY: 3, deltaMode: 1 }, 160],
    ["a wheel in pages moves by views", 100, { deltaY: 1, deltaMode: 2 }, 800],
  ])("%s", (_, scrollLeft, wheel, expected) => {
    expect(wheelScrollLeft({ ...row, scrollLeft, deltaX: 0, ...wheel })).toBe(expected);
  });

  test("a row that fits its view takes no wheel", () => {
    expect(wheelScrollLeft({ scrollLeft: 0, viewWidth: 700, contentWidth: 700, deltaX: 0, deltaY: 53 })).toBe(null);
  });
});
