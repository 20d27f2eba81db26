// What a tab shows of its job: the progress overlay while it runs, the error overlay after a
// failure, and the toast after it finished or was cancelled.
import { ErrorDetail } from "../app/overlays.jsx";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { jobMessageText, messageFor } from "../i18n/errors.js";
import { formatSpeed, jobPercent } from "./formats.js";

export function JobOverlay({ doc, onCancel }) {
  const t = useTranslation();
  const percent = `${jobPercent(doc.jobProgress)}%`;
  const speed = formatSpeed(doc.jobSpeed);
  return (
    <div className="status-overlay convert-overlay" role="status" aria-live="polite">
      <strong>{doc.jobKind === "export" ? t.exportingImageSequence : t.converting}</strong>
      <div className="convert-progress-track" aria-hidden="true">
        <div className="convert-progress-fill" style={{ width: percent }} />
      </div>
      <div className="convert-progress-meta">
        <span>{percent}</span>
        {speed !== null && <span>{speed}</span>}
      </div>
      <button type="button" className="text-button" onClick={onCancel}>
        {t.cancel}
      </button>
    </div>
  );
}

export function JobErrorOverlay({ error, onClose }) {
  const t = useTranslation();
  return (
    <div className="status-overlay error-state convert-result" role="alert">
      <div className="error-icon" aria-hidden="true">
        !
      </div>
      <strong>{t.exportFailed}</strong>
      <p>{messageFor(error, t)}</p>
      <ErrorDetail error={error} />
      <button type="button" className="text-button" onClick={onClose}>
        {t.close}
      </button>
    </div>
  );
}

export function Toast({ message }) {
  const t = useTranslation();
  return (
    <div className="toast" role="status">
      {jobMessageText(message, t)}
    </div>
  );
}
