import { expect, test } from "vitest";
import { NOTICE_FILES, failureReason, joinNotices, loadNotices } from "./notices.js";

const RULE = "=".repeat(72);

test("the three texts are joined under headings between rules of 72 signs", async () => {
  const files = { [NOTICE_FILES[0]]: "NOTICES", [NOTICE_FILES[1]]: "LGPL", [NOTICE_FILES[2]]: "SNAPPY" };
  const text = await loadNotices((path) => Promise.resolve(files[path]));
  expect(text).toBe(
    [
      "NOTICES",
      "",
      RULE,
      "GNU LESSER GENERAL PUBLIC LICENSE 2.1 — FULL TEXT",
      RULE,
      "",
      "LGPL",
      "",
      RULE,
      "SNAPPY LICENSE — FULL TEXT",
      RULE,
      "",
      "SNAPPY",
    ].join("\n"),
  );
  expect(joinNotices(["NOTICES", "LGPL", "SNAPPY"])).toBe(text);
});

test("the three files are read together, in order, from the resource folder", async () => {
  const asked = [];
  const pending = [];
  const done = loadNotices((path) => {
    asked.push(path);
    return new Promise((resolve) => pending.push(() => resolve(path)));
  });
  expect(asked).toEqual([
    "resources/THIRD-PARTY-NOTICES.txt",
    "resources/licenses/COPYING.LGPLv2.1",
    "resources/licenses/COPYING.snappy",
  ]);
  pending.reverse().forEach((resolve) => resolve());
  expect((await done).startsWith("resources/THIRD-PARTY-NOTICES.txt")).toBe(true);
});

test("one missing file rejects with its reason and gives no partial text", async () => {
  let settleSlow;
  const read = (path) =>
    path.endsWith("LGPLv2.1")
      ? Promise.reject("failed to read resources/licenses/COPYING.LGPLv2.1: No such file or directory")
      : path.endsWith("snappy")
        ? new Promise((resolve) => (settleSlow = resolve))
        : Promise.resolve("NOTICES");
  // The first failure decides; the slow read is not waited for.
  await expect(loadNotices(read)).rejects.toBe("failed to read resources/licenses/COPYING.LGPLv2.1: No such file or directory");
  settleSlow("late");
});

test.each([
  ["plain text", "plain text"],
  [new Error("error message"), "error message"],
  [{ code: "internal" }, "[object Object]"],
  [42, "42"],
  [undefined, "undefined"],
])("failure reason of %j", (rejection, reason) => {
  expect(failureReason(rejection)).toBe(reason);
});
