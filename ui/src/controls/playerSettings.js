// The volume, mute and checkerboard that the active tab's player gets. One volume and one mute
// serve every tab; the checkerboard choice belongs to the active tab and is reset to the
// source's alpha whenever another tab becomes active, the tab becomes native or its metadata's
// alpha changes.
//
// `update(settings)` is called after every render with the current values and answers the
// commands to send now, in order, and the state change to make (or null). Applying the change
// leads to the next render and the next update, so when a tab becomes active its player gets
// the volume, then the checkerboard with the choice then current, then — when the reset changed
// the choice — the checkerboard again.
//
// settings: { tabId (or null), native, hasMetadata, hasAlpha, volume, muted, checkerboard }

function sendsFor(last, now) {
  if (now.tabId == null || !now.native) return [];
  const activated = !last || last.tabId !== now.tabId || last.native !== now.native;
  const sends = [];
  if (activated || last.volume !== now.volume || last.muted !== now.muted) {
    sends.push(["set_native_player_volume", { tabId: now.tabId, volume: now.volume, muted: now.muted }]);
  }
  if (activated || last.checkerboard !== now.checkerboard) {
    sends.push(["set_native_player_checkerboard", { tabId: now.tabId, enabled: now.checkerboard }]);
  }
  return sends;
}

function resetFor(last, now) {
  const unchanged = last && last.tabId === now.tabId && last.native === now.native && last.hasAlpha === now.hasAlpha;
  if (unchanged) return null;
  if (now.tabId != null && now.native && now.hasMetadata) {
    return { checkerboardAvailable: now.hasAlpha, checkerboard: now.hasAlpha };
  }
  return { checkerboardAvailable: false };
}

export function createPlayerSettings() {
  let last = null;
  return {
    update(settings) {
      const now = { ...settings, hasAlpha: settings.hasMetadata ? settings.hasAlpha === true : false };
      const sends = sendsFor(last, now);
      const change = resetFor(last, now);
      last = now;
      return { sends, change };
    },
  };
}
