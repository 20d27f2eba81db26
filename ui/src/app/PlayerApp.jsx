// The page's application view: the tab bar, the active tab's layers over its native video,
// and the overlays. The state and the tab logic live in the controller (playerController.js);
// this component renders them and wires the page's events to them.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { shellBridge } from "../bridge/shell.js";
import { useTranslation } from "../i18n/I18nProvider.jsx";
import { NativeVideoHost } from "./NativeVideoHost.jsx";
import { PlayerContext } from "./PlayerContext.js";
import { TabBar } from "./TabBar.jsx";
import { DragOverlay, ErrorOverlay, LoadingOverlay } from "./overlays.jsx";
import { createPlayerController } from "./playerController.js";
import { findDocument, isBusy, isBusyElsewhere, isNative, isReady } from "./tabDocument.js";
import { ControlBar } from "../controls/ControlBar.jsx";
import { EmptyState } from "../controls/EmptyState.jsx";
import { MediaTitle } from "../controls/MediaTitle.jsx";
import { usePlaybackControls } from "../controls/usePlaybackControls.js";
import { rootShowsControls } from "../controls/visibility.js";

// The classes of the root element.
export function playerClassName(state, active) {
  const classes = ["player"];
  if (isNative(active)) classes.push("player-native");
  if (state.dragging) classes.push("dragging");
  if (rootShowsControls(state.controlsVisible, active)) classes.push("controls-visible");
  return classes.join(" ");
}

// The panel buttons of the control bar: they open and close their panel.
function flagPanelToggles(controller) {
  const toggle = (tabId, key) =>
    controller.updateTab(tabId, (doc) =>
      doc[key]
        ? { [key]: false }
        : { infoOpen: false, convertOpen: false, sequenceOpen: false, [key]: true },
    );
  return {
    toggleConvertPanel: (tabId) => toggle(tabId, "convertOpen"),
    toggleSequencePanel: (tabId) => toggle(tabId, "sequenceOpen"),
  };
}

export function PlayerApp({ controller: given }) {
  const t = useTranslation();
  const [controller] = useState(() => given ?? createPlayerController({ bridge: shellBridge() }));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const active = findDocument(state.documents, state.activeTabId);
  const native = isNative(active);
  const activeTabId = active ? active.tabId : null;

  useEffect(() => controller.mount(), [controller]);
  const controls = usePlaybackControls(controller, state, active);
  const [panelToggles] = useState(() => flagPanelToggles(controller));

  // One status subscription, for the active tab while it is native.
  useEffect(() => {
    if (activeTabId === null || !native) return undefined;
    return controller.followActiveStatus(activeTabId);
  }, [controller, activeTabId, native]);

  const openDialog = () => controller.chooseFileToOpen(t.videoFiles);
  const context = useMemo(() => ({ controller, state, active, openDialog }), [controller, state, active, t]);

  const ready = isReady(active);
  return (
    <PlayerContext.Provider value={context}>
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
        <div className="app-menu-bar">{/* the info menu */}</div>
        {native && <NativeVideoHost tabId={active.tabId} onRect={controller.sendPlaceholderRect} />}
        {state.documents.length === 0 && <EmptyState onChooseFile={openDialog} />}
        {native && !active.loading && !active.error && (
          <MediaTitle fileName={active.fileName} hidden={!state.controlsVisible} />
        )}
        {active?.loading && <LoadingOverlay />}
        {active?.error && <ErrorOverlay error={active.error} />}
        {isBusy(active) && null /* the job overlay */}
        {active?.jobError && !isBusy(active) && null /* the job error overlay */}
        {active?.jobMessage && !isBusy(active) && !active.jobError && null /* the toast */}
        {state.dragging && <DragOverlay />}
        {active?.metadata && active.infoOpen && !active.convertOpen && !active.sequenceOpen && null /* media info */}
        {active?.convertOpen && ready && null /* the conversion panel */}
        {active?.sequenceOpen && ready && null /* the image-sequence panel */}
        {ready && (
          <ControlBar
            tab={active}
            state={state}
            busyElsewhere={isBusyElsewhere(state.documents, state.activeTabId)}
            controls={controls}
            panels={panelToggles}
          />
        )}
        {null /* the notices dialog, open while state.noticesOpen */}
      </main>
    </PlayerContext.Provider>
  );
}
