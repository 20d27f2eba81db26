// A part of an external store's state (the page's controller) read through a selector: the
// selection keeps handing out its last value while the newly selected one is equal to it, so a
// component that reads the store this way renders only when its part changes, however often
// the rest of the store changes (ten player statuses a second, say). A part that only changes
// what the component's elements already show (a text, an input's value) can instead be written
// into them as it changes, without rendering the component at all (useStoreWrites).
import { useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";

// `select(state)` picks the part; `isEqual(last, next)` says when a new part changes nothing.
// Answers a function of the store's state that returns the same object while it is equal.
export function createSelection(select, isEqual = Object.is) {
  let seen = false;
  let lastState;
  let lastValue;
  return (state) => {
    if (seen && Object.is(state, lastState)) return lastValue;
    const value = select(state);
    lastState = state;
    if (!seen || !isEqual(lastValue, value)) lastValue = value;
    seen = true;
    return lastValue;
  };
}

// The part of `store` ({subscribe, getState}) that `select` picks, kept as long as `isEqual`
// finds it unchanged. Both functions are taken at the first render and kept for the
// component's life: whatever else they read, they read through a ref.
export function useStoreSelection(store, select, isEqual) {
  const [selection] = useState(() => createSelection(select, isEqual));
  return useSyncExternalStore(store.subscribe, () => selection(store.getState()));
}

// Calls `write(part)` with each new part of `store` that `select` picks, as `isEqual` finds it
// changed, from the store's change itself. Answers the function that stops it.
export function writeStoreChanges(store, select, isEqual, write) {
  const selection = createSelection(select, isEqual);
  let last = selection(store.getState());
  return store.subscribe(() => {
    const next = selection(store.getState());
    if (next === last) return;
    last = next;
    write(next);
  });
}

// writeStoreChanges for the life of a component, which renders the part as it stands and
// leaves its later changes to `write`. `select` and `isEqual` are taken at the first render;
// `write` is the newest one rendered.
export function useStoreWrites(store, select, isEqual, write) {
  const latest = useRef(write);
  useLayoutEffect(() => {
    latest.current = write;
  });
  const [parts] = useState(() => ({ select, isEqual }));
  useLayoutEffect(
    () => writeStoreChanges(store, parts.select, parts.isEqual, (part) => latest.current(part)),
    [store, parts],
  );
}
