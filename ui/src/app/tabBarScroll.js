// Where the tab bar's row of tabs stands in its scroll area: when the active tab is brought into
// view, the position that brings a tab into view, and the sideways move of a wheel turned over
// the bar. Positions are CSS pixels along the row, from its start; `viewWidth` is the visible
// width of the scroll area and `contentWidth` the row's whole width.

// Pixels a wheel step moves in the wheel's line and page units (a web view reports pixels).
const LINE_PX = 20;

const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
const maxScroll = ({ viewWidth, contentWidth }) => Math.max(0, contentWidth - viewWidth);

// Whether the row brings its active tab into view as it goes from `shown` to `next` (each
// `{ activeTabId, tabIds }`): only when a tab is opened or chosen. A close moves nothing, not
// even when it was the active tab's and the tab beside it takes its place.
export function revealsActiveTab(shown, next) {
  const { activeTabId } = next;
  if (activeTabId === null || activeTabId === shown.activeTabId) return false;
  const opened = !shown.tabIds.includes(activeTabId);
  const activeClosed = shown.activeTabId !== null && !next.tabIds.includes(shown.activeTabId);
  return opened || !activeClosed;
}

// The scroll position nearest to `scrollLeft` at which the span [start, end] of the row, with
// `margin` pixels either side, is in view; a span wider than the view shows its start.
export function scrollToReveal({ scrollLeft, viewWidth, contentWidth, start, end, margin = 0 }) {
  const from = start - margin;
  const to = end + margin;
  let next = scrollLeft;
  if (from < scrollLeft || to - from > viewWidth) next = from;
  else if (to > scrollLeft + viewWidth) next = to - viewWidth;
  return clamp(next, 0, maxScroll({ viewWidth, contentWidth }));
}

// The scroll position a wheel event over the bar moves the row to, or null when the bar leaves
// the wheel alone: a mostly sideways wheel (the scroll area's own scrolling takes it) and a
// wheel that cannot move the row further that way.
export function wheelScrollLeft({ scrollLeft, viewWidth, contentWidth, deltaX, deltaY, deltaMode = 0 }) {
  if (Math.abs(deltaY) <= Math.abs(deltaX)) return null;
  const unit = deltaMode === 1 ? LINE_PX : deltaMode === 2 ? viewWidth : 1;
  const next = clamp(scrollLeft + deltaY * unit, 0, maxScroll({ viewWidth, contentWidth }));
  return Math.abs(next - scrollLeft) < 0.5 ? null : next;
}
