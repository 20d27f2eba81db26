// The media-information panel of the active tab's file.
import { Icon } from "../app/Icon.jsx";
import { formatPlaybackTime } from "../controls/formatPlaybackTime.js";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { containerLabel, formatFileSize, formatFrameRate, isNotchLc } from "./mediaInfo.js";

export function MediaInfoPanel({ metadata, fileName, onClose }) {
  const t = useTranslation();
  const rows = [
    [t.codec, metadata.codecName],
    [t.container, containerLabel(metadata.container, fileName)],
    [t.resolution, `${metadata.width} × ${metadata.height}`],
    [t.frameRate, `${formatFrameRate(metadata.fps)} fps`],
    [t.duration, formatPlaybackTime(metadata.durationSecs)],
    [t.fileSize, formatFileSize(metadata.fileSizeBytes)],
  ];
  return (
    <aside className="info-panel" aria-label={t.mediaInfo}>
      <div className="info-header">
        <h2>{t.mediaInfo}</h2>
        <button type="button" className="icon-button" aria-label={t.closeMediaInfo} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <dl>
        {rows.map(([term, value]) => (
          <div key={term}>
            <dt>{term}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {isNotchLc(metadata.codecName) && <p className="codec-note">{t.decodeOnlyNote}</p>}
    </aside>
  );
}
