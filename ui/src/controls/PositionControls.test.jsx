// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createPlayerController } from "../app/playerController.js";
import { createFakeBridge } from "../bridge/fakeBridge.js";
import { I18nProvider } from "../i18n/I18nProvider.jsx";
import { createPlaybackControls } from "./controls.js";
import { SeekRange } from "./PositionControls.jsx";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const setInputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;

// A key pressed on a range input as the browser takes it: the keydown goes to the page first;
// unless the page prevents it, the input moves from its value by a hundredth of its length (its
// step is "any") within its bounds, and tells the page with an input and a change event.
function pressArrow(input, direction) {
  const key = direction > 0 ? "ArrowRight" : "ArrowLeft";
  const proceed = input.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  if (!proceed) return;
  const max = Number(input.max);
  const moved = Math.min(max, Math.max(0, Number(input.value) + direction * (max / 100)));
  setInputValue.call(input, String(moved));
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
}

describe("a key on the hidden seek bar", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  // The rendered seek bar of a 12 s clip that has played up to `position` with the control bar
  // hidden: the hidden bar's input is written only when its time text changes, so it may hold
  // a position up to a second old.
  async function hiddenBarAt(position) {
    const bridge = createFakeBridge();
    bridge.on("start_native_player", () => ({ durationSecs: 12, hasAlpha: false }));
    const controller = createPlayerController({ bridge });
    controller.setMainElement({ isConnected: true, getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }) });
    const unmount = controller.mount();
    await controller.openPath("/a.mov");
    bridge.emit("native-player-first-frame", { tabId: 1 });
    const controls = createPlaybackControls(controller, { target: null });
    const unfollow = controller.followActiveStatus(1);
    controller.setState({ controlsVisible: false });

    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(
        <I18nProvider initialLocale="en">
          <SeekRange store={controller} seek={controls.seekBar} />
        </I18nProvider>,
      );
    });
    const input = container.querySelector("input.seek-range");
    await act(async () => {
      for (let tenths = 0; tenths <= Math.round(position * 10); tenths += 1) {
        bridge.emit("native-player-status", { tabId: 1, playing: true, currentTime: tenths / 10, duration: 12, hasAlpha: false });
      }
    });
    const seeks = () => bridge.calls.filter((c) => c.command === "seek_native_player").map((c) => c.args.seconds);
    const key = async (direction) => {
      await act(async () => pressArrow(input, direction));
      return seeks().at(-1);
    };
    const done = () => {
      act(() => root.unmount());
      container.remove();
      unfollow();
      unmount();
    };
    return { input, key, done };
  }

  test.each([
    ["→ at 6.4 s", 6.4, 1, 6.52],
    ["← at 6.4 s", 6.4, -1, 6.28],
    ["→ at 11.9 s, held at the end", 11.9, 1, 12],
  ])("%s steps from the position now playing", async (_, position, direction, target) => {
    const bar = await hiddenBarAt(position);
    // The hidden bar still holds the position at which its time text last changed.
    expect(Number(bar.input.value)).toBeLessThan(position - 0.3);
    expect(await bar.key(direction)).toBeCloseTo(target, 6);
    bar.done();
  });
});
