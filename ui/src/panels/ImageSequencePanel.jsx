// The image-sequence panel: a click on a format starts the export at once.
import { Icon } from "../app/Icon.jsx";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { SEQUENCE_FORMATS } from "./formats.js";

export function ImageSequencePanel({ onClose, onExport }) {
  const t = useTranslation();
  return (
    <aside className="info-panel convert-panel" aria-label={t.imageSequenceFormat}>
      <div className="info-header">
        <h2>{t.imageSequenceExport}</h2>
        <button type="button" className="icon-button" aria-label={t.closeImageSequenceExport} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <p className="convert-hint">{t.chooseOutputFormat}</p>
      <div className="format-list" role="list">
        {SEQUENCE_FORMATS.map(({ format, label }) => (
          <button
            key={format}
            type="button"
            role="listitem"
            className="format-option"
            onClick={() => onExport(format)}
          >
            {label}
          </button>
        ))}
      </div>
      <p className="sequence-hint">{t.imageSequenceHint}</p>
    </aside>
  );
}
