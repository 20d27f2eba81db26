import { afterEach, describe, expect, it } from "vitest";
import { localFileUrl, localFileBase } from "./localFileUrl.js";

const BASE = "http://127.0.0.1:40123/0123abcd/";

describe("localFileUrl", () => {
  afterEach(() => { delete globalThis.kelvoroLocalFileBase; });

  it.each([
    ["/tmp/kelvoro-preview-aB3dE9.mp4", "%2Ftmp%2Fkelvoro-preview-aB3dE9.mp4"],
    ["/home/me/My Clips/café #2?.mov", "%2Fhome%2Fme%2FMy%20Clips%2Fcaf%C3%A9%20%232%3F.mov"],
    ["/m/100%.mp4", "%2Fm%2F100%25.mp4"],
    ["/m/a+b&c=d.mp4", "%2Fm%2Fa%2Bb%26c%3Dd.mp4"],
  ])("encodes %s as one piece after the base", (path, piece) => {
    const url = localFileUrl(path, BASE);
    expect(url).toBe(BASE + piece);
    // Nothing of the name is read as a query, a fragment or another path step.
    const parsed = new URL(url);
    expect(parsed.search).toBe("");
    expect(parsed.hash).toBe("");
    expect(parsed.pathname.split("/").length).toBe(3);
    expect(decodeURIComponent(parsed.pathname.split("/")[2])).toBe(path);
  });

  it("takes the shell's base, else the asset scheme", () => {
    expect(localFileBase()).toBe("asset://localhost/");
    expect(localFileUrl("/tmp/a b.mp4")).toBe("asset://localhost/%2Ftmp%2Fa%20b.mp4");
    globalThis.kelvoroLocalFileBase = BASE;
    expect(localFileUrl("/tmp/a b.mp4")).toBe(`${BASE}%2Ftmp%2Fa%20b.mp4`);
  });

  it("refuses what is not a path", () => {
    expect(() => localFileUrl("", BASE)).toThrow(TypeError);
    expect(() => localFileUrl(undefined, BASE)).toThrow(TypeError);
  });
});
