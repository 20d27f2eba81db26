// The loading, error and drag overlays, and the detail block under an error's message.
import logoUrl from "../assets/logo-128.png";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { errorDetail, messageFor } from "../i18n/errors.js";
import { DropGlyph } from "./Icon.jsx";

export { logoUrl };

export function ErrorDetail({ error }) {
  const detail = errorDetail(error);
  return detail === null ? null : <pre className="error-detail">{detail}</pre>;
}

export function LoadingOverlay() {
  const t = useTranslation();
  return (
    <div className="status-overlay loading-state" role="status" aria-label={t.loading}>
      <img className="logo-spinner" src={logoUrl} alt="" aria-hidden="true" />
    </div>
  );
}

export function ErrorOverlay({ error }) {
  const t = useTranslation();
  return (
    <div className="status-overlay error-state" role="alert">
      <div className="error-icon" aria-hidden="true">
        !
      </div>
      <strong>{t.openFailed}</strong>
      <p>{messageFor(error, t)}</p>
      <ErrorDetail error={error} />
      <span>{t.dropAnotherVideo}</span>
    </div>
  );
}

export function DragOverlay() {
  const t = useTranslation();
  return (
    <div className="drag-overlay" aria-hidden="true">
      <div>
        <DropGlyph />
        <strong>{t.dropHere}</strong>
      </div>
    </div>
  );
}
