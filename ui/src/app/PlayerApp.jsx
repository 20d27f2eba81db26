// The page's application view: the tab bar, the active tab's layers over its native video,
// and the overlays. The state and the tab logic live in the controller (playerController.js);
// this component renders them and wires the page's events to them.
import { useEffect, useState } from "react";
import { shellBridge } from "../bridge/shell.js";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { NativeVideoHost } from "./NativeVideoHost.jsx";
import { TabBar } from "./TabBar.jsx";
import { DragOverlay, ErrorOverlay, LoadingOverlay } from "./overlays.jsx";
import { createPlayerController } from "./playerController.js";
import { samePageBesidesPosition } from "./renderedState.js";
import { useStoreSelection } from "./storeSelection.js";
import { findDocument, isBusy, isBusyElsewhere, isNative, isReady } from "./tabDocument.js";
import { ControlBar } from "../controls/ControlBar.jsx";
import { EmptyState } from "../controls/EmptyState.jsx";
import { MediaTitle } from "../controls/MediaTitle.jsx";
import { usePlaybackControls } from "../controls/usePlaybackControls.js";
import { rootShowsControls } from "../controls/visibility.js";
import { ConvertPanel } from "../panels/ConvertPanel.jsx";
import { ImageSequencePanel } from "../panels/ImageSequencePanel.jsx";
import { InfoMenu } from "../panels/InfoMenu.jsx";
import { JobErrorOverlay, JobOverlay, Toast } from "../panels/JobOverlays.jsx";
import { MediaInfoPanel } from "../panels/MediaInfoPanel.jsx";
import { ThirdPartyNoticesModal } from "../panels/ThirdPartyNoticesModal.jsx";
import { createJobActions } from "../panels/jobs.js";

// The classes of the root element.
export function playerClassName(state, active) {
  const classes = ["player"];
  if (isNative(active)) classes.push("player-native");
  if (state.dragging) classes.push("dragging");
  if (rootShowsControls(state.controlsVisible, active)) classes.push("controls-visible");
  return classes.join(" ");
}

export function PlayerApp({ controller: given }) {
  const t = useTranslation();
  const [controller] = useState(() => given ?? createPlayerController({ bridge: shellBridge() }));
  const [jobs] = useState(() => createJobActions(controller));
  // Everything but the tabs' positions: the player's statuses render none of this
  // (renderedState.js); the seek bar and the time display read the position themselves.
  const state = useStoreSelection(controller, (s) => s, samePageBesidesPosition);
  const active = findDocument(state.documents, state.activeTabId);
  const native = isNative(active);
  const activeTabId = active ? active.tabId : null;

  useEffect(() => controller.mount(), [controller]);
  const controls = usePlaybackControls(controller, state, active);

  // One status subscription, for the active tab while it is native.
  useEffect(() => {
    if (activeTabId === null || !native) return undefined;
    return controller.followActiveStatus(activeTabId);
  }, [controller, activeTabId, native]);

  const openDialog = () => controller.chooseFileToOpen(t.videoFiles);

  const ready = isReady(active);
  return (
    <main
      ref={controller.setMainElement}
      className={playerClassName(state, active)}
      aria-label={t.playerLabel}
      onMouseMove={controls.showControls}
      onMouseLeave={controls.pointerLeft}
    >
      {state.documents.length > 0 && (
        <TabBar
          documents={state.documents}
          activeTabId={state.activeTabId}
          onSelect={controller.selectTab}
          onClose={controller.closeTabDocument}
          onNew={openDialog}
        />
      )}
      <div className="app-menu-bar">
        <InfoMenu onOpenThirdPartyLicenses={() => controller.setState({ noticesOpen: true })} />
      </div>
      {native && <NativeVideoHost tabId={active.tabId} onRect={controller.sendPlaceholderRect} />}
      {state.documents.length === 0 && <EmptyState onChooseFile={openDialog} />}
      {native && !active.loading && !active.error && (
        <MediaTitle fileName={active.fileName} hidden={!state.controlsVisible} />
      )}
      {active?.loading && <LoadingOverlay />}
      {active?.error && <ErrorOverlay error={active.error} />}
      {isBusy(active) && <JobOverlay doc={active} onCancel={jobs.cancelJob} />}
      {active?.jobError && !isBusy(active) && (
        <JobErrorOverlay error={active.jobError} onClose={() => jobs.closeJobError(active.tabId)} />
      )}
      {active?.jobMessage && !isBusy(active) && !active.jobError && <Toast message={active.jobMessage} />}
      {state.dragging && <DragOverlay />}
      {active?.metadata && active.infoOpen && !active.convertOpen && !active.sequenceOpen && (
        <MediaInfoPanel
          metadata={active.metadata}
          fileName={active.fileName}
          onClose={() => controller.updateTab(active.tabId, { infoOpen: false })}
        />
      )}
      {active?.convertOpen && ready && (
        <ConvertPanel
          key={active.tabId}
          doc={active}
          onClose={() => jobs.closeConvertPanel(active.tabId)}
          onRun={jobs.startConversion}
        />
      )}
      {active?.sequenceOpen && ready && (
        <ImageSequencePanel
          key={active.tabId}
          onClose={() => jobs.closeSequencePanel(active.tabId)}
          onExport={jobs.startSequenceExport}
        />
      )}
      {ready && (
        <ControlBar
          tab={active}
          state={state}
          store={controller}
          busyElsewhere={isBusyElsewhere(state.documents, state.activeTabId)}
          controls={controls}
          panels={jobs}
        />
      )}
      <ThirdPartyNoticesModal
        open={state.noticesOpen}
        onClose={() => controller.setState({ noticesOpen: false })}
        readTextFile={controller.bridge.readTextFile}
      />
    </main>
  );
}
