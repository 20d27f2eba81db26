// Binds the playback controls to PlayerApp: one instance for the life of the page, its window
// listeners, the player settings after every render, and showControls whenever the active
// tab's playing or busy state changes (a tab switch included).
import { useEffect, useState } from "react";
import { isBusy, isNative } from "../app/tabDocument.js";
import { createPlaybackControls } from "./controls.js";

export function usePlaybackControls(controller, state, active) {
  const [controls] = useState(() => createPlaybackControls(controller));
  useEffect(() => controls.mount(), [controls]);

  const tabId = active ? active.tabId : null;
  const native = isNative(active);
  const hasMetadata = !!active?.metadata;
  const hasAlpha = active?.metadata?.hasAlpha === true;
  const { volume, muted, checkerboard } = state;
  useEffect(() => {
    controls.syncPlayerSettings({ tabId, native, hasMetadata, hasAlpha, volume, muted, checkerboard });
  }, [controls, tabId, native, hasMetadata, hasAlpha, volume, muted, checkerboard]);

  const playing = !!active?.isPlaying;
  const busy = isBusy(active);
  useEffect(() => {
    controls.showControls();
  }, [controls, playing, busy]);

  return controls;
}
