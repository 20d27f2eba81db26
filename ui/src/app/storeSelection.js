// A part of an external store's state (the page's controller) read through a selector: the
// selection keeps handing out its last value while the newly selected one is equal to it, so a
// component that reads the store this way renders only when its part changes, however often
// the rest of the store changes (ten player statuses a second, say).
import { useState, useSyncExternalStore } from "react";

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
