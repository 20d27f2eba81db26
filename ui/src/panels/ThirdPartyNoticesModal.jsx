// The notices dialog: the notices file and two licence texts, read afresh at every opening.
import { useEffect, useState } from "react";
import { Icon } from "../app/Icon.jsx";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { failureReason, loadNotices } from "./notices.js";

export function ThirdPartyNoticesModal({ open, onClose, readTextFile }) {
  const t = useTranslation();
  const [text, setText] = useState("");
  const [reason, setReason] = useState(null);

  useEffect(() => {
    if (!open) return undefined;
    let current = true;
    setText("");
    setReason(null);
    loadNotices(readTextFile).then(
      (joined) => current && setText(joined),
      (failure) => current && setReason(failureReason(failure)),
    );
    return () => {
      current = false;
    };
  }, [open, readTextFile]);

  if (!open) return null;
  let body;
  if (reason !== null) body = <p className="license-error">{t.noticesLoadFailed(reason)}</p>;
  else if (text !== "") body = <pre className="third-party-license-notices">{text}</pre>;
  else
    body = (
      <p className="license-modal-status" role="status">
        {t.loadingEllipsis}
      </p>
    );
  return (
    <div className="modal-backdrop" role="presentation" onClick={onClose}>
      <div
        className="license-modal third-party-license-modal"
        role="dialog"
        aria-modal="true"
        aria-label={t.thirdPartyLicenses}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="info-header">
          <h2>{t.thirdPartyLicenses}</h2>
          <button type="button" className="icon-button" aria-label={t.close} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        {body}
      </div>
    </div>
  );
}
