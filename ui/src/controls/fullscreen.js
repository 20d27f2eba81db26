// The full-screen state as the page keeps it. The shell answers the setter once the window has
// changed, and sends a resize after every change, also one made by the window's own controls
// or keys; the page then asks again. Only the answer of the latest request is kept, so a late
// answer never overwrites a newer state. A failed request changes nothing.
export function createFullscreenState({ shell, setFullscreen }) {
  let latest = 0;

  async function toggle() {
    const ticket = ++latest;
    try {
      const next = !(await shell.isFullscreen());
      await shell.setFullscreen(next);
      if (ticket === latest) setFullscreen(next);
    } catch {
      // the window stays as it was; the next resize shows its state
    }
  }

  async function refresh() {
    const ticket = ++latest;
    try {
      const now = (await shell.isFullscreen()) === true;
      if (ticket === latest) setFullscreen(now);
    } catch {
      // unchanged
    }
  }

  return { toggle, refresh };
}
