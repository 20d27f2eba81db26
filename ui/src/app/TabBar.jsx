// The tab bar: one item per open tab, in order, then the new-tab button. The row scrolls
// sideways, left of the menu button: a tab that opens or is chosen is brought into view (with
// the new-tab button when it is the last), and so is the active tab when the window widens or
// narrows the row; a closed tab leaves the row where it stands. A wheel turned over the bar
// scrolls the row.
import { useEffect, useLayoutEffect, useRef } from "react";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { Icon } from "./Icon.jsx";
import { revealsActiveTab, scrollToReveal, wheelScrollLeft } from "./tabBarScroll.js";

// Room kept between a revealed tab and the edge of the row's view (the row's own padding).
const REVEAL_MARGIN_PX = 8;

// The row's scroll geometry as tabBarScroll.js reads it.
function rowGeometry(row) {
  return { scrollLeft: row.scrollLeft, viewWidth: row.clientWidth, contentWidth: row.scrollWidth };
}

// Scrolls the row so that the tab `tabId` is in view, and the new-tab button when it follows.
function revealTab(row, tabId) {
  const item = row?.querySelector(`.tab-item[data-tab-id="${tabId}"]`);
  if (!item) return;
  const last = item.nextElementSibling?.classList.contains("tab-new") ? item.nextElementSibling : item;
  const origin = row.getBoundingClientRect().left - row.scrollLeft;
  const next = scrollToReveal({
    ...rowGeometry(row),
    start: item.getBoundingClientRect().left - origin,
    end: last.getBoundingClientRect().right - origin,
    margin: REVEAL_MARGIN_PX,
  });
  if (next !== row.scrollLeft) row.scrollLeft = next;
}

// Brings the active tab (`activeTabId.current`) into view each time the row's view changes
// width with the window, so that it stays in view.
function revealActiveOnResize(row, activeTabId) {
  if (typeof ResizeObserver !== "function") return undefined;
  let width = row.clientWidth;
  const observer = new ResizeObserver(() => {
    if (row.clientWidth === width) return;
    width = row.clientWidth;
    revealTab(row, activeTabId.current);
  });
  observer.observe(row);
  return () => observer.disconnect();
}

// An up-and-down wheel anywhere over the bar moves the row sideways; the event is consumed
// only when the row moves. A listener of our own, since React's wheel listeners are passive.
function scrollSidewaysOnWheel(bar, row) {
  const onWheel = (event) => {
    const next = wheelScrollLeft({
      ...rowGeometry(row),
      deltaX: event.deltaX,
      deltaY: event.deltaY,
      deltaMode: event.deltaMode,
    });
    if (next === null) return;
    event.preventDefault();
    row.scrollLeft = next;
  };
  bar.addEventListener("wheel", onWheel, { passive: false });
  return () => bar.removeEventListener("wheel", onWheel);
}

export function TabBar({ documents, activeTabId, onSelect, onClose, onNew }) {
  const t = useTranslation();
  const bar = useRef(null);
  const row = useRef(null);
  // The tabs and the active one as the row last showed them.
  const shown = useRef({ activeTabId: null, tabIds: [] });
  const activeTab = useRef(activeTabId);
  const tabIds = documents.map((doc) => doc.tabId);
  const tabKey = tabIds.join(" ");

  useLayoutEffect(() => {
    const next = { activeTabId, tabIds };
    if (revealsActiveTab(shown.current, next)) revealTab(row.current, activeTabId);
    shown.current = next;
    activeTab.current = activeTabId;
  }, [activeTabId, tabKey]);
  useEffect(() => scrollSidewaysOnWheel(bar.current, row.current), []);
  useEffect(() => revealActiveOnResize(row.current, activeTab), []);

  return (
    <div className="tab-bar" aria-label={t.openTabs} ref={bar}>
      <div className="tab-bar-row" ref={row}>
        {documents.map((doc) => {
          const active = doc.tabId === activeTabId;
          return (
            <div key={doc.tabId} className={active ? "tab-item active" : "tab-item"} data-tab-id={doc.tabId}>
              <button
                type="button"
                className="tab-item-select"
                aria-pressed={active}
                title={doc.fileName}
                onClick={() => {
                  onSelect(doc.tabId);
                  revealTab(row.current, doc.tabId);
                }}
              >
                <span className="tab-item-label">{doc.fileName}</span>
              </button>
              <button
                type="button"
                className="tab-item-close"
                aria-label={t.closeTab(doc.fileName)}
                onClick={(event) => {
                  event.stopPropagation();
                  onClose(doc.tabId);
                }}
              >
                <Icon name="close" />
              </button>
            </div>
          );
        })}
        <button type="button" className="tab-item tab-new" aria-label={t.newTab} title={t.newTab} onClick={onNew}>
          <Icon name="plus" />
        </button>
      </div>
    </div>
  );
}
