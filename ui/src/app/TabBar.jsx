// The tab bar: one item per open tab, in order, then the new-tab button.
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { Icon } from "./Icon.jsx";

export function TabBar({ documents, activeTabId, onSelect, onClose, onNew }) {
  const t = useTranslation();
  return (
    <div className="tab-bar" aria-label={t.openTabs}>
      {documents.map((doc) => {
        const active = doc.tabId === activeTabId;
        return (
          <div key={doc.tabId} className={active ? "tab-item active" : "tab-item"} data-tab-id={doc.tabId}>
            <button
              type="button"
              className="tab-item-select"
              aria-pressed={active}
              title={doc.fileName}
              onClick={() => onSelect(doc.tabId)}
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
  );
}
