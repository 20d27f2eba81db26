// The conversion panel: the output formats, the HAP chunk count, the alpha notice and the run
// button. Its selection and chunk count are its own and start afresh each time it is shown.
import { useEffect, useState } from "react";
import { Icon } from "../app/Icon.jsx";
import { ErrorDetail } from "../app/overlays.jsx";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { messageFor } from "../i18n/errors.js";
import {
  HAP_CHUNK_COUNTS,
  OUTPUT_FORMATS,
  alphaNotice,
  conversionOptions,
  formatOptionState,
  isHapFormat,
} from "./formats.js";

export function ConvertPanel({ doc, onClose, onRun }) {
  const t = useTranslation();
  const [selected, setSelected] = useState(null);
  const [chunks, setChunks] = useState(doc.recommendedChunks);
  useEffect(() => setChunks(doc.recommendedChunks), [doc.recommendedChunks]);

  const notice = selected ? alphaNotice(selected, doc.metadata?.hasAlpha === true, t) : null;
  const { encoders, encodersError } = doc;
  return (
    <aside className="info-panel convert-panel" aria-label={t.outputFormat}>
      <div className="info-header">
        <h2>{t.convert}</h2>
        <button type="button" className="icon-button" aria-label={t.closeConvert} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <p className="convert-hint">{t.chooseOutputFormat}</p>
      <div className="format-list" role="list">
        {OUTPUT_FORMATS.map(({ format, label }) => {
          const state = formatOptionState(format, encoders, t);
          const isSelected = selected === format;
          return (
            <button
              key={format}
              type="button"
              role="listitem"
              className={isSelected ? "format-option selected" : "format-option"}
              aria-pressed={isSelected}
              disabled={state.disabled}
              title={state.title}
              onClick={() => setSelected(format)}
            >
              {label}
            </button>
          );
        })}
      </div>
      {isHapFormat(selected) && (
        <div className="convert-field">
          <label htmlFor="hap-chunks">chunks</label>
          <select id="hap-chunks" value={chunks} onChange={(e) => setChunks(Number(e.target.value))}>
            {HAP_CHUNK_COUNTS.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
          <p className="codec-note">{t.chunksNote}</p>
        </div>
      )}
      {notice && <p className="convert-notice">{notice}</p>}
      <button
        type="button"
        className="convert-run"
        disabled={selected === null}
        onClick={() => onRun(conversionOptions(selected, chunks))}
      >
        {t.convertRun}
      </button>
      {encoders && !encoders.hap && <p className="codec-note">{t.noHapEncoder}</p>}
      {encoders && encoders.hap && <p className="codec-note">{t.noHapQAlphaNote}</p>}
      {encodersError && (
        <>
          <p className="convert-error">{messageFor(encodersError, t)}</p>
          <ErrorDetail error={encodersError} />
        </>
      )}
    </aside>
  );
}
