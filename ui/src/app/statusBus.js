// PlaybackStatusBus: one shell listener for "native-player-status" for the whole page, fanned
// out to the callbacks subscribed to each tab id. The listener is never removed.
export const STATUS_EVENT = "native-player-status";

export function createPlaybackStatusBus(bridge) {
  const subscribers = new Map(); // tab id -> Set(callback)
  let registered = false;
  let registering = null;

  function deliver(payload) {
    if (!payload || typeof payload.tabId !== "number") return;
    const set = subscribers.get(payload.tabId);
    if (!set) return;
    for (const callback of Array.from(set)) callback(payload);
  }

  function ensureStatusListener() {
    if (registered) return Promise.resolve();
    if (registering) return registering;
    const attempt = Promise.resolve()
      .then(() => bridge.listen(STATUS_EVENT, deliver))
      .then(() => {
        registered = true;
      });
    registering = attempt;
    const clear = () => {
      if (registering === attempt) registering = null;
    };
    attempt.then(clear, clear);
    return attempt;
  }

  function subscribeStatus(tabId, callback) {
    ensureStatusListener().catch(() => {});
    if (!subscribers.has(tabId)) subscribers.set(tabId, new Set());
    subscribers.get(tabId).add(callback);
    return () => {
      const set = subscribers.get(tabId);
      if (!set) return;
      set.delete(callback);
      if (set.size === 0) subscribers.delete(tabId);
    };
  }

  return {
    ensureStatusListener,
    subscribeStatus,
    subscriberCount: (tabId) => subscribers.get(tabId)?.size ?? 0,
  };
}
