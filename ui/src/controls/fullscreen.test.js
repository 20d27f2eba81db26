import { describe, expect, test, vi } from "vitest";
import { createFullscreenState } from "./fullscreen.js";

// A window whose full screen the shell reports; the setter may be made to fail.
function fakeShell(initial) {
  const shell = {
    fullscreen: initial,
    isFullscreen: vi.fn(async () => shell.fullscreen),
    setFullscreen: vi.fn(async (on) => { shell.fullscreen = on; }),
  };
  return shell;
}

describe("full screen", () => {
  test("a click sets the opposite of what the window is in, and the page keeps that", async () => {
    const shell = fakeShell(false);
    const set = vi.fn();
    const fullscreen = createFullscreenState({ shell, setFullscreen: set });
    await fullscreen.toggle();
    expect(shell.setFullscreen).toHaveBeenCalledWith(true);
    expect(set).toHaveBeenLastCalledWith(true);
    await fullscreen.toggle();
    expect(shell.setFullscreen).toHaveBeenLastCalledWith(false);
    expect(set).toHaveBeenLastCalledWith(false);
  });

  test.each([
    ["the question", (shell) => shell.isFullscreen.mockRejectedValueOnce("window:is_fullscreen not allowed")],
    ["the setter", (shell) => shell.setFullscreen.mockRejectedValueOnce("the window did not change its full-screen state")],
  ])("a failure of %s changes nothing", async (_, fail) => {
    const shell = fakeShell(false);
    fail(shell);
    const set = vi.fn();
    await createFullscreenState({ shell, setFullscreen: set }).toggle();
    expect(set).not.toHaveBeenCalled();
  });

  test("a resize after a change made elsewhere stores the window's answer", async () => {
    const shell = fakeShell(true);
    const set = vi.fn();
    const fullscreen = createFullscreenState({ shell, setFullscreen: set });
    await fullscreen.refresh();
    expect(set).toHaveBeenLastCalledWith(true);
    shell.fullscreen = false; // left by the window's own key
    await fullscreen.refresh();
    expect(set).toHaveBeenLastCalledWith(false);
  });

  test("a late answer never overwrites a newer one", async () => {
    let answerFirst;
    const shell = fakeShell(false);
    shell.isFullscreen
      .mockImplementationOnce(() => new Promise((resolve) => { answerFirst = resolve; }))
      .mockImplementationOnce(async () => true);
    const set = vi.fn();
    const fullscreen = createFullscreenState({ shell, setFullscreen: set });
    const first = fullscreen.refresh();
    await fullscreen.refresh();
    answerFirst(false);
    await first;
    expect(set.mock.calls).toEqual([[true]]);
  });
});
