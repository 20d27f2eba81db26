// The control bar's seek bar and time display. Each reads the active tab's position from the
// page's store itself and changes only when what it shows changes (positionView.js): the
// texts, and the value of the hidden bar, are written into the elements; the shown bar
// renders. So the player's statuses render nothing else of the page.
import { useEffect, useRef } from "react";
import { useStoreSelection, useStoreWrites } from "../app/storeSelection.js";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import {
  sameSeekRender,
  sameSeekView,
  sameTimePresence,
  sameTimeView,
  seekView,
  timeView,
  writeHiddenSeekView,
  writePositionBeforeKey,
  writeTimeView,
} from "./positionView.js";

const numberOf = (event) => Number(event.currentTarget.value);

export function SeekRange({ store, seek }) {
  const t = useTranslation();
  const input = useRef(null);
  const width = useRef(0);
  const select = (state) => seekView(state, width.current);
  const rendered = useStoreSelection(store, select, sameSeekRender);
  useStoreWrites(store, select, sameSeekView, (view) => writeHiddenSeekView(input.current, view));
  useEffect(() => {
    const element = input.current;
    if (!element || typeof ResizeObserver !== "function") return undefined;
    const observer = new ResizeObserver(() => {
      width.current = element.clientWidth;
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  if (!rendered) return null;
  const view = select(store.getState());
  return (
    <input
      ref={input}
      type="range"
      className="range seek-range"
      min={0}
      max={view.max}
      step="any"
      value={view.value}
      aria-label={t.seekPosition}
      style={{ "--range-progress": `${view.progress}%` }}
      onPointerDown={(event) => seek.pointerDown(event.button)}
      onPointerUp={(event) => seek.pointerUp(numberOf(event))}
      onPointerCancel={seek.pointerCancel}
      onKeyDown={() => writePositionBeforeKey(input.current, select(store.getState()))}
      onChange={(event) => {
        seek.change(numberOf(event));
        // A change made on the hidden bar (its keys) is written after the input has been set
        // back to the value last rendered.
        queueMicrotask(() => writeHiddenSeekView(input.current, select(store.getState())));
      }}
    />
  );
}

export function TimeDisplay({ store }) {
  const t = useTranslation();
  const current = useRef(null);
  const total = useRef(null);
  const present = useStoreSelection(store, timeView, sameTimePresence);
  useStoreWrites(store, timeView, sameTimeView, (view) => writeTimeView(current.current, total.current, view));
  if (!present) return null;
  const view = timeView(store.getState());
  return (
    <div className="time-display" aria-label={t.playbackTime}>
      <span ref={current}>{view.current}</span>
      <span className="time-separator">/</span>
      <span ref={total}>{view.total}</span>
    </div>
  );
}
