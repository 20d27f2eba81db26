// What the page shows while no tab is open.
import { DropGlyph } from "../app/Icon.jsx";
import { useTranslation } from "../i18n/I18nProvider.jsx";

export function EmptyState({ onChooseFile }) {
  const t = useTranslation();
  return (
    <section className="empty-state" aria-label={t.dropZone}>
      <div className="drop-mark" aria-hidden="true">
        <DropGlyph />
      </div>
      <h1>kelvoro</h1>
      <p>{t.dragAndDropVideo}</p>
      <button type="button" className="text-button" onClick={onChooseFile}>
        {t.orChooseFile}
      </button>
      <span>HAP · NotchLC · ProRes · H.264</span>
    </section>
  );
}
