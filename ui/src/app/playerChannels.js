// The roads of the player commands. The core carries commands out on a pool of workers, so two
// calls sent back to back can be carried out in either order: a play sent by the Space key and
// the pause of a tab switch right after it could end with the tab playing hidden. So every
// player command of a tab travels through that tab's one channel, where each call starts once
// the one before it has answered (or failed, or been waited for longer than MAX_WAIT_MS, so
// that one lost answer cannot hold the others back forever).
//
// One order spans the tabs: the last tab told `visible: true` is the one whose player draws,
// so a show starts only once the show sent before it, for whichever tab, has settled.
export const MAX_WAIT_MS = 2000;

const realTimers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };

// Settles (never rejects) once `promise` has settled or `ms` have passed.
function settledWithin(promise, ms, timers) {
  return new Promise((resolve) => {
    const timer = timers.set(resolve, ms);
    const done = () => {
      timers.clear(timer);
      resolve();
    };
    promise.then(done, done);
  });
}

// One channel: `call(command, args, after)` answers the command's own result; the command is
// sent once the calls before it have settled and, when given, the promise `after` has too.
// `call.idle()` settles once every call made so far has settled.
export function createOrderedSender(invoke, timers = realTimers) {
  let previous = Promise.resolve();
  function call(command, args, after = null) {
    const ready = after ? previous.then(() => after) : previous;
    const result = ready.then(() => invoke(command, args));
    previous = ready.then(() => settledWithin(result, MAX_WAIT_MS, timers));
    return result;
  }
  call.idle = () => previous;
  return call;
}

const isShow = (command, args) => command === "set_native_player_visible" && args.visible === true;

// The channels of the page's tabs. `call(command, args)` sends a player command through the
// channel of `args.tabId`, made on first use; `forget(tabId)` drops a closed tab's channel.
export function createPlayerChannels(invoke, timers = realTimers) {
  const channels = new Map(); // tab id -> ordered sender
  let lastShow = Promise.resolve();

  function channelOf(tabId) {
    let channel = channels.get(tabId);
    if (!channel) {
      channel = createOrderedSender(invoke, timers);
      channels.set(tabId, channel);
    }
    return channel;
  }

  function call(command, args) {
    const channel = channelOf(args.tabId);
    if (!isShow(command, args)) return channel(command, args);
    const result = channel(command, args, lastShow);
    lastShow = channel.idle();
    return result;
  }

  return {
    call,
    // Settles once every call made so far for the tab has settled (each within its bound).
    idle: (tabId) => channelOf(tabId).idle(),
    forget: (tabId) => channels.delete(tabId),
    has: (tabId) => channels.has(tabId),
    tabs: () => Array.from(channels.keys()),
  };
}
