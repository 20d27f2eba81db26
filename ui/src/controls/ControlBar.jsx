// The control bar at the foot of the page, for the active tab while it is ready.
import { memo } from "react";
import { Icon } from "../app/Icon.jsx";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { muteIconName, volumeProgress } from "./playback.js";
import { controlBarUnchanged } from "./barRender.js";
import { SeekRange, TimeDisplay } from "./PositionControls.jsx";
import { controlBarShown } from "./visibility.js";

function PanelButton({ open, label, title, icon, disabled, onClick }) {
  return (
    <button
      type="button"
      className={open ? "icon-button active" : "icon-button"}
      aria-pressed={open}
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={onClick}
    >
      <Icon name={icon} />
    </button>
  );
}

// `store`: the page's store, from which the seek bar and the time display read the position.
function ControlBarView({ tab, state, store, busyElsewhere, controls, panels }) {
  const t = useTranslation();
  const { volume, muted, checkerboard, checkerboardAvailable, isFullscreen } = state;
  const stop = (handler) => (event) => {
    event.stopPropagation();
    handler();
  };

  return (
    <section
      className={controlBarShown(state.controlsVisible, tab) ? "control-bar visible" : "control-bar"}
      aria-label={t.playbackControls}
      onMouseMove={stop(controls.showControls)}
      onMouseEnter={controls.showControls}
    >
      <SeekRange store={store} seek={controls.seekBar} />
      <div className="control-row">
        <button
          type="button"
          className="icon-button primary-control"
          aria-label={tab.isPlaying ? t.pause : t.play}
          title={tab.isPlaying ? t.pause : t.play}
          onClick={controls.togglePlayback}
        >
          <Icon name={tab.isPlaying ? "pause" : "play"} />
        </button>
        <TimeDisplay store={store} />
        <div className="control-spacer" />
        <div className="volume-control">
          <button
            type="button"
            className="icon-button"
            aria-label={muted ? t.unmute : t.mute}
            title={muted ? t.unmute : t.mute}
            onClick={controls.toggleMute}
          >
            <Icon name={muteIconName(volume, muted)} />
          </button>
          <input
            type="range"
            className="range volume-range"
            min={0}
            max={1}
            step={0.01}
            value={muted ? 0 : volume}
            aria-label={t.volume}
            style={{ "--range-progress": `${volumeProgress(volume, muted)}%` }}
            onChange={(event) => controls.setVolume(event.currentTarget.value)}
          />
        </div>
        <button
          type="button"
          className={checkerboard ? "icon-button active" : "icon-button"}
          disabled={!checkerboardAvailable}
          aria-label={t.checkerboard}
          aria-pressed={checkerboard}
          title={checkerboardAvailable ? t.checkerboardShow : t.checkerboardUnavailable}
          onClick={controls.toggleCheckerboard}
        >
          <Icon name="checkerboard" />
        </button>
        <PanelButton
          open={tab.sequenceOpen}
          label={t.imageSequenceExport}
          title={busyElsewhere ? t.busyInAnotherTab : t.imageSequenceExport}
          icon="sequence"
          disabled={busyElsewhere}
          onClick={() => panels.toggleSequencePanel(tab.tabId)}
        />
        <PanelButton
          open={tab.convertOpen}
          label={t.convert}
          title={busyElsewhere ? t.busyInAnotherTab : t.convert}
          icon="convert"
          disabled={busyElsewhere}
          onClick={() => panels.toggleConvertPanel(tab.tabId)}
        />
        <PanelButton
          open={tab.infoOpen}
          label={t.mediaInfo}
          title={t.mediaInfo}
          icon="info"
          disabled={false}
          onClick={() => controls.toggleInfo(tab.tabId)}
        />
        <button
          type="button"
          className="icon-button"
          aria-label={isFullscreen ? t.exitFullscreen : t.fullscreen}
          title={isFullscreen ? t.exitFullscreen : t.fullscreen}
          onClick={controls.toggleFullscreen}
        >
          <Icon name={isFullscreen ? "exitFullscreen" : "fullscreen"} />
        </button>
      </div>
    </section>
  );
}

// The bar is not rendered again while only the playing position moves (barRender.js).
export const ControlBar = memo(ControlBarView, controlBarUnchanged);
