import { describe, expect, test } from "vitest";
import { KNOWN_ERROR_CODES, isAppError, isErrorCode, jobMessageText, messageFor, toAppError } from "./errors.js";
import { LOCALE_STORAGE_KEY, detectLocale, storeLocale } from "./locale.js";
import { en, ja } from "./messages.js";
import { contract } from "../bridge/fakeBridge.js";

const memoryStorage = (initial = {}) => {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = String(v);
    },
  };
};
const refusingStorage = {
  getItem() {
    throw new Error("denied");
  },
  setItem() {
    throw new Error("denied");
  },
};

describe("message tables", () => {
  test("both languages have the same 86 keys, with the same parameters", () => {
    expect(Object.keys(en)).toHaveLength(86);
    expect(Object.keys(ja)).toEqual(Object.keys(en));
    for (const key of Object.keys(en)) {
      expect([key, typeof ja[key]]).toEqual([key, typeof en[key]]);
      if (typeof en[key] === "function") expect([key, ja[key].length]).toEqual([key, en[key].length]);
      else expect(ja[key], key).not.toBe("");
    }
  });

  test("every error code of the application has a message", () => {
    expect(KNOWN_ERROR_CODES).toEqual(contract.errorCodes);
  });
});

describe("detectLocale", () => {
  test.each([
    ["stored ja beats the browser", { [LOCALE_STORAGE_KEY]: "ja" }, ["en-US"], "en-US", "ja"],
    ["stored JA is not a locale", { [LOCALE_STORAGE_KEY]: "JA" }, ["en-US"], "en-US", "en"],
    ["stored garbage falls to the browser", { [LOCALE_STORAGE_KEY]: "de" }, ["ja-JP"], "ja-JP", "ja"],
    ["fr-FR then ja-JP", {}, ["fr-FR", "ja-JP"], "fr-FR", "ja"],
    ["only fr-FR", {}, ["fr-FR"], "fr-FR", "en"],
    ["EN-GB", {}, ["EN-GB"], "EN-GB", "en"],
    ["english and en_us match nothing", {}, ["english", "en_us", "ja"], "", "ja"],
    ["empty entries are skipped", {}, ["", "ja-jp"], "", "ja"],
    ["the single current language comes last", {}, [], "ja", "ja"],
    ["nothing at all", {}, [], "", "en"],
  ])("%s", (_, stored, languages, language, expected) => {
    expect(detectLocale(memoryStorage(stored), { languages, language })).toBe(expected);
  });

  test("storage that cannot be read or written is ignored", () => {
    expect(detectLocale(refusingStorage, { languages: ["ja-JP"], language: "ja-JP" })).toBe("ja");
    expect(() => storeLocale("ja", refusingStorage)).not.toThrow();
    const storage = memoryStorage();
    storeLocale("ja", storage);
    expect(storage.data).toEqual({ "kelvoro.locale": "ja" });
  });
});

describe("errors", () => {
  test.each([
    ["an AppError is kept", { code: "probeFailed", detail: "x" }, { code: "probeFailed", detail: "x" }],
    ["a shell text", "Command nope not found", { code: "internal", detail: "Command nope not found" }],
    ["an Error", new Error("boom"), { code: "internal", detail: "boom" }],
    ["params holding a number", { code: "x", params: { max: 64 } }, { code: "internal", detail: "[object Object]" }],
    ["params as an array", { code: "x", params: ["a"] }, { code: "internal", detail: "[object Object]" }],
    ["an empty code", { code: "" }, { code: "internal", detail: "[object Object]" }],
    ["a detail that is no text", { code: "x", detail: 3 }, { code: "internal", detail: "[object Object]" }],
    ["undefined", undefined, { code: "internal", detail: "undefined" }],
    ["a number", 42, { code: "internal", detail: "42" }],
  ])("toAppError: %s", (_, value, expected) => {
    expect(toAppError(value)).toEqual(expected);
  });

  test("isErrorCode holds only for AppErrors of that code", () => {
    expect(isErrorCode({ code: "previewCancelled" }, "previewCancelled")).toBe(true);
    expect(isErrorCode({ code: "previewCancelled", params: { n: 1 } }, "previewCancelled")).toBe(false);
    expect(isErrorCode("previewCancelled", "previewCancelled")).toBe(false);
    expect(isAppError(null)).toBe(false);
  });

  test.each([
    [{ code: "binaryNotFound" }, en, "ffmpeg was not found — neither bundled with kelvoro nor on your PATH."],
    [{ code: "binaryNotFound", params: { name: "ffprobe" } }, en, "ffprobe was not found — neither bundled with kelvoro nor on your PATH."],
    [{ code: "chunksOutOfRange", params: { max: "64", value: "100" } }, en, "chunks must be between 1 and 64 (got 100)."],
    [{ code: "chunksOutOfRange" }, en, "chunks must be between 1 and 64 (got ?)."],
    [{ code: "chunksOutOfRange" }, ja, "chunks は 1〜64 の範囲で指定してください(指定値: ?)。"],
    [{ code: "encoderMissing", params: { encoder: "hap" } }, ja, "この ffmpeg には hap エンコーダがありません。"],
    [{ code: "encoderMissing" }, en, "This FFmpeg build has no ? encoder."],
    [{ code: "previewCancelled" }, en, "Cancelled."],
    [{ code: "conversionCancelled" }, ja, "キャンセルしました。"],
    [{ code: "probeFailed", detail: "exit 1" }, en, "Could not read the file's metadata. It may be unsupported or damaged."],
    [{ code: "someNewCode", detail: "d" }, en, "someNewCode"],
    [{ code: "toString" }, en, "toString"],
    [toAppError("Command nope not found"), ja, "kelvoro の内部でエラーが発生しました。"],
  ])("messageFor %j", (error, table, expected) => {
    expect(messageFor(error, table)).toBe(expected);
  });

  test.each([
    [{ kind: "convertFinished" }, "Conversion finished"],
    [{ kind: "convertCancelled" }, "Conversion cancelled"],
    [{ kind: "imageSequenceFinished", outputDir: "/v/clip_frames" }, "Image sequence written to /v/clip_frames"],
    [{ kind: "imageSequenceCancelled" }, "Image sequence export cancelled"],
  ])("jobMessageText %j", (notice, expected) => {
    expect(jobMessageText(notice, en)).toBe(expected);
  });
});
