import { describe, expect, test } from "vitest";
import { containerLabel, formatFileSize, formatFrameRate, isNotchLc } from "./mediaInfo.js";

describe("containerLabel", () => {
  test.each([
    ["mov,mp4,m4a,3gp,3g2,mj2", "clip.MOV", "mov"],
    ["matroska,webm", "clip.mov", "mov"],
    ["mov,mp4,m4a,3gp,3g2,mj2", "clip", "mov"],
    [" matroska , webm", "clip", "matroska"],
    ["mxf", "clip.v2", "v2"],
    ["mov,mp4", "clip.", "mov"],
    ["mov,mp4", "clip.mp-4", "mov"],
    [",mp4", "clip", ",mp4"],
    ["", "clip", ""],
    [undefined, "clip", ""],
  ])("%j for %j is %j", (container, fileName, expected) => {
    expect(containerLabel(container, fileName)).toBe(expected);
  });
});

describe("formatFrameRate", () => {
  test.each([
    [25, "25"],
    [12.5, "12.5"],
    [29.97, "29.97"],
    [30000 / 1001, "29.97"],
    [23.976, "23.976"],
    [24000 / 1001, "23.976"],
    [59.94, "59.94"],
    [0, "—"],
    [-25, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [undefined, "—"],
    ["25", "—"],
  ])("%s shows %s", (fps, expected) => {
    expect(formatFrameRate(fps)).toBe(expected);
  });
});

describe("formatFileSize", () => {
  test.each([
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [1024 ** 3 * 2.25, "2.3 GB"],
    [1024 ** 4 * 3, "3072.0 GB"],
    [0, "—"],
    [-5, "—"],
    [NaN, "—"],
    [null, "—"],
  ])("%s bytes show %s", (bytes, expected) => {
    expect(formatFileSize(bytes)).toBe(expected);
  });
});

test.each([
  ["notchlc", true],
  ["NotchLC", true],
  ["NOTCHLC", true],
  ["hap", false],
  ["", false],
  [undefined, false],
])("isNotchLc(%j) is %s", (codec, expected) => {
  expect(isNotchLc(codec)).toBe(expected);
});
