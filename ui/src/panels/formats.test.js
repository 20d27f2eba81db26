import { describe, expect, test } from "vitest";
import {
  OUTPUT_FORMATS,
  acceptedChunkAdvice,
  alphaNotice,
  conversionOptions,
  defaultConversionPath,
  formatOptionState,
  formatSpeed,
  isHapFormat,
  jobPercent,
  outputExtension,
  saveDialogOptions,
} from "./formats.js";

const t = {
  alphaWillBeLost: "ALPHA LOST",
  alphaNotPresent: "NO ALPHA",
  noHapEncoder: "NO HAP",
  notAvailableInFfmpeg: "NOT AVAILABLE",
};

describe("defaultConversionPath", () => {
  test.each([
    ["/Movies/clip.mov", "h264", "/Movies/clip-converted.mp4"],
    ["/a/b.c.mov", "hap", "/a/b.c-converted.mov"],
    ["/Movies/My Clip (final).mov", "proRes422", "/Movies/My Clip (final)-converted.mov"],
    ["/Vidéos/été à Kyōto.mxf", "hapQ", "/Vidéos/été à Kyōto-converted.mov"],
    ["/Movies/noextension", "h264", "/Movies/noextension-converted.mp4"],
    ["/Movies/.clip", "hapAlpha", "/Movies/.clip-converted.mov"],
    ["/clip.mov", "proRes4444", "/clip-converted.mov"],
    ["clip.mov", "h264", "clip-converted.mp4"],
    ["C:\\Movies\\clip.avi", "h264", "C:\\Movies\\clip-converted.mp4"],
    ["/Mo.vies/clip", "h264", "/Mo.vies/clip-converted.mp4"],
  ])("%s to %s proposes %s", (path, format, expected) => {
    expect(defaultConversionPath(path, format)).toBe(expected);
  });

  test("the save dialog gets the proposed path and one filter of the format's extension", () => {
    expect(saveDialogOptions("/m/clip.mov", "h264")).toEqual({
      defaultPath: "/m/clip-converted.mp4",
      filters: [{ name: "MP4", extensions: ["mp4"] }],
    });
    expect(saveDialogOptions("/m/clip.mov", "hapQ").filters).toEqual([{ name: "MOV", extensions: ["mov"] }]);
  });
});

test.each([
  ["h264", "mp4", false],
  ["proRes422", "mov", false],
  ["proRes422Hq", "mov", false],
  ["proRes4444", "mov", false],
  ["hap", "mov", true],
  ["hapAlpha", "mov", true],
  ["hapQ", "mov", true],
])("%s writes .%s (HAP: %s)", (format, extension, hap) => {
  expect(outputExtension(format)).toBe(extension);
  expect(isHapFormat(format)).toBe(hap);
});

test("the formats are listed in the panel's order", () => {
  expect(OUTPUT_FORMATS.map((f) => f.label)).toEqual([
    "H.264", "ProRes 422", "ProRes 422 HQ", "ProRes 4444", "HAP", "HAP Alpha", "HAP Q",
  ]);
});

describe("alphaNotice", () => {
  test.each([
    ["hap", true, "ALPHA LOST"],
    ["hapQ", true, "ALPHA LOST"],
    ["hapAlpha", true, null],
    ["hapAlpha", false, "NO ALPHA"],
    ["hap", false, null],
    ["hapQ", false, null],
    ["h264", true, null],
    ["proRes4444", false, null],
    [null, true, null],
  ])("%s with alpha %s", (format, hasAlpha, expected) => {
    expect(alphaNotice(format, hasAlpha, t)).toBe(expected);
  });
});

describe("conversionOptions", () => {
  test.each([
    ["h264", 4, { format: "h264" }],
    ["proRes422Hq", 8, { format: "proRes422Hq" }],
    ["hap", 4, { format: "hap", hapChunks: 4 }],
    ["hapAlpha", 1, { format: "hapAlpha", hapChunks: 1 }],
    ["hapQ", 8, { format: "hapQ", hapChunks: 8 }],
  ])("%s with chunk count %i sends %j", (format, chunks, expected) => {
    expect(conversionOptions(format, chunks)).toEqual(expected);
  });

  test.each([
    [4, 1, 4],
    [8, 2, 8],
    [16, 2, 2],
    [3, 4, 4],
    ["4", 1, 1],
    [null, 8, 8],
  ])("chunk advice %j with %i before keeps %i", (answer, previous, expected) => {
    expect(acceptedChunkAdvice(answer, previous)).toBe(expected);
  });
});

describe("format buttons from the encoder answer", () => {
  const states = (encoders) =>
    Object.fromEntries(OUTPUT_FORMATS.map((f) => [f.format, formatOptionState(f.format, encoders, t)]));
  const enabled = (encoders) =>
    Object.entries(states(encoders)).filter(([, s]) => !s.disabled).map(([f]) => f);

  test("all present: every format enabled, without a title", () => {
    const all = states({ h264: true, proRes: true, hap: true });
    expect(Object.values(all).every((s) => !s.disabled && s.title === undefined)).toBe(true);
  });
  test("H.264 missing", () => {
    const s = states({ h264: false, proRes: true, hap: true });
    expect(s.h264).toEqual({ disabled: true, title: "NOT AVAILABLE" });
    expect(enabled({ h264: false, proRes: true, hap: true })).toEqual([
      "proRes422", "proRes422Hq", "proRes4444", "hap", "hapAlpha", "hapQ",
    ]);
  });
  test("ProRes missing", () => {
    const s = states({ h264: true, proRes: false, hap: true });
    for (const f of ["proRes422", "proRes422Hq", "proRes4444"]) expect(s[f]).toEqual({ disabled: true, title: "NOT AVAILABLE" });
    expect(enabled({ h264: true, proRes: false, hap: true })).toEqual(["h264", "hap", "hapAlpha", "hapQ"]);
  });
  test("HAP missing: the HAP buttons say so", () => {
    const s = states({ h264: true, proRes: true, hap: false });
    for (const f of ["hap", "hapAlpha", "hapQ"]) expect(s[f]).toEqual({ disabled: true, title: "NO HAP" });
  });
  test("the check failed or has not answered yet: every format disabled", () => {
    expect(enabled(null)).toEqual([]);
    expect(states(null).hap.title).toBe("NO HAP");
    expect(states(null).h264.title).toBe("NOT AVAILABLE");
  });
  test("a family that is not plainly true counts as missing", () => {
    expect(enabled({ h264: "yes", proRes: 1 })).toEqual([]);
  });
});

describe("job progress and speed", () => {
  test.each([
    [0, 0],
    [0.5, 50],
    [0.994, 99],
    [0.995, 100],
    [1, 100],
    [1.7, 100],
    [-0.2, 0],
    [NaN, 0],
    [undefined, 0],
  ])("progress %s shows %i%", (progress, percent) => {
    expect(jobPercent(progress)).toBe(percent);
  });
  test.each([
    [1.234, "1.23x"],
    [12, "12.00x"],
    [0.005, "0.01x"],
    [0, null],
    [-1, null],
    [NaN, null],
    [Infinity, null],
  ])("speed %s shows %s", (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});
