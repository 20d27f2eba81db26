import { describe, expect, test } from "vitest";
import { formatPlaybackTime } from "./formatPlaybackTime.js";

describe("formatPlaybackTime", () => {
  test.each([
    [5.4, "0:05"],
    [754, "12:34"],
    [3600, "1:00:00"],
    [59.5, "1:00"],
    [0, "0:00"],
    [3599.5, "1:00:00"],
    [36000 + 61, "10:01:01"],
    [NaN, "—"],
    [-1, "—"],
    [-0.2, "—"],
    [Infinity, "—"],
    [-Infinity, "—"],
    ["12", "—"],
    [undefined, "—"],
    [null, "—"],
  ])("%s gives %s", (seconds, shown) => {
    expect(formatPlaybackTime(seconds)).toBe(shown);
  });
});
