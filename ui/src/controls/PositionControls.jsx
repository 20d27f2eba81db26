// The control bar's seek bar and time display. Each reads the active tab's position from the
// page's store itself and renders only when what it shows changes (positionView.js), so the
// player's statuses render nothing else of the page.
import { useEffect, useRef } from "react";
import { useStoreSelection } from "../app/storeSelection.js";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { sameSeekView, sameTimeView, seekView, timeView } from "./positionView.js";

const numberOf = (event) => Number(event.currentTarget.value);

export function SeekRange({ store, seek }) {
  const t = useTranslation();
  const input = useRef(null);
  const width = useRef(0);
  const view = useStoreSelection(store, (state) => seekView(state, width.current), sameSeekView);
  useEffect(() => {
    const element = input.current;
    if (!element || typeof ResizeObserver !== "function") return undefined;
    const observer = new ResizeObserver(() => {
      width.current = element.clientWidth;
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  if (!view) return null;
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
      onChange={(event) => seek.change(numberOf(event))}
    />
  );
}

export function TimeDisplay({ store }) {
  const t = useTranslation();
  const view = useStoreSelection(store, timeView, sameTimeView);
  if (!view) return null;
  return (
    <div className="time-display" aria-label={t.playbackTime}>
      <span>{view.current}</span>
      <span className="time-separator">/</span>
      <span>{view.total}</span>
    </div>
  );
}
