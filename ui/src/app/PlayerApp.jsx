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
import { findDocument, isBusy, isNative, isReady } from "./tabDocument.js";

// The classes of the root element.
export function playerClassName(state, active) {
  const classes = ["player"];
  if (isNative(active)) classes.push("player-native");
  if (state.dragging) classes.push("dragging");
  const playing = !!active && active.isPlaying;
  if (state.controlsVisible || !playing || isBusy(active)) classes.push("controls-visible");
  return classes.join(" ");
}

export function PlayerApp({ controller: given }) {
  const t = useTranslation();
  const [controller] = useState(() => given ?? createPlayerController({ bridge: shellBridge() }));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const active = findDocument(state.documents, state.activeTabId);
  const native = isNative(active);
  const activeTabId = active ? active.tabId : null;

  useEffect(() => controller.mount(), [controller]);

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
      <main ref={controller.setMainElement} className={playerClassName(state, active)} aria-label={t.playerLabel}>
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
        {state.documents.length === 0 && null /* the empty state */}
        {native && !active.loading && !active.error && null /* the media title */}
        {active?.loading && <LoadingOverlay />}
        {active?.error && <ErrorOverlay error={active.error} />}
        {isBusy(active) && null /* the job overlay */}
        {active?.jobError && !isBusy(active) && null /* the job error overlay */}
        {active?.jobMessage && !isBusy(active) && !active.jobError && null /* the toast */}
        {state.dragging && <DragOverlay />}
        {active?.metadata && active.infoOpen && !active.convertOpen && !active.sequenceOpen && null /* media info */}
        {active?.convertOpen && ready && null /* the conversion panel */}
        {active?.sequenceOpen && ready && null /* the image-sequence panel */}
        {ready && null /* the control bar */}
        {null /* the notices dialog, open while state.noticesOpen */}
      </main>
    </PlayerContext.Provider>
  );
}
