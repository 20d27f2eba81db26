// What PlayerApp renders of the page's state: all of it but the tabs' playing positions. Only
// the control bar's seek bar and time display show a position, and each reads it from the
// store itself (controls/positionView.js): a playing tab's statuses move its position ten
// times a second, and PlayerApp, with everything under it, renders for none of them.

// The fields of a tab document that hold its playing position.
export const POSITION_FIELDS = ["currentTime"];

// True when `a` and `b` hold the same values in every field but the `ignored` ones.
export function sameFieldsExcept(a, b, ignored = []) {
  if (a === b) return true;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) if (!ignored.includes(key) && !Object.is(a[key], b[key])) return false;
  return true;
}

// The equality of PlayerApp's selection (app/storeSelection.js): true when the two states
// differ in nothing but positions.
export function samePageBesidesPosition(previous, next) {
  if (!sameFieldsExcept(previous, next, ["documents"])) return false;
  const a = previous.documents;
  const b = next.documents;
  return a === b || (a.length === b.length && a.every((doc, i) => sameFieldsExcept(doc, b[i], POSITION_FIELDS)));
}
