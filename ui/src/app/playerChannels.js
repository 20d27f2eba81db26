// The roads of the player commands. The core carries commands out on a pool of workers, so two
// calls sent back to back can be carried out in either order: a play sent by the Space key and
// the pause of a tab switch right after it could end with the tab playing hidden. So every
// player command of a tab travels through that tab's one channel, which never sends a command
// while the one before it is unanswered, however long that takes: a command the core never
// answers is a fault of the core, and sending past it would bring the overtaking back.
//
// While a command is on its way, the commands that set one state of the player (playing,
// visible, rectangle, volume, checkerboard, position) wait, and a later one of the same kind
// takes the place of the one waiting: the player gets the newest state wanted once the answer
// comes. The others (a stop, a start) wait in order and are never merged, nor is anything
// merged across them.
//
// One order spans the tabs: the last tab told `visible: true` is the one whose player draws,
// so a show starts only once the show sent before it, for whichever tab, has settled. A start
// makes its player draw too, so it waits as well for the shows sent before it.

// The state each merging command sets; a command not named here is never merged.
const STATE_SET_BY = {
  set_native_player_playing: "playing",
  set_native_player_visible: "visible",
  update_native_player_rect: "rect",
  set_native_player_volume: "volume",
  set_native_player_checkerboard: "checkerboard",
  seek_native_player: "position",
};

const isShow = (command, args) => command === "set_native_player_visible" && args.visible === true;
const drawsWhenDone = (command, args) => isShow(command, args) || command === "start_native_player";

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const settled = (promise) => promise.then(
  () => {},
  () => {},
);

// The order of the shows across the tabs: `last` settles once the newest show has been carried
// out and answered, or given up (superseded before it was sent) and what it waited for has
// settled: so it never settles before any show sent earlier.
function createShowOrder() {
  return { last: Promise.resolve() };
}

// One tab's channel: `call(command, args)` answers the result of the command that carried the
// call out (its own, or the later one of the same kind that took its place).
// `call.idle()` settles once every call made so far has settled.
function createTabChannel(invoke, showOrder) {
  const waiting = []; // entries not sent yet, oldest first
  let current = null; // the entry on its way (or waiting for the shows before it)

  // An entry: the command and arguments to send, the state it sets (or null), the show it must
  // follow (or null), `answer` for its callers and `drawn`, which settles once the command has
  // settled, or will never be sent and the show it followed has settled (what later shows wait
  // for).
  function newEntry(command, args) {
    const entry = { command, args, state: STATE_SET_BY[command] ?? null, after: null };
    entry.answer = deferred();
    entry.drawn = deferred();
    if (drawsWhenDone(command, args)) entry.after = showOrder.last;
    if (isShow(command, args)) showOrder.last = entry.drawn.promise;
    return entry;
  }

  // The waiting entry of the same state that a new call takes the place of: none past a
  // command that merges with nothing.
  function mergeableIndex(state) {
    if (state === null) return -1;
    for (let i = waiting.length - 1; i >= 0; i -= 1) {
      if (waiting[i].state === null) return -1;
      if (waiting[i].state === state) return i;
    }
    return -1;
  }

  async function carryOut(entry) {
    try {
      if (entry.after) await entry.after;
      entry.answer.resolve(await invoke(entry.command, entry.args));
    } catch (failure) {
      entry.answer.reject(failure);
    }
    entry.drawn.resolve();
  }

  function sendNext() {
    if (current || waiting.length === 0) return;
    current = waiting.shift();
    carryOut(current).then(() => {
      current = null;
      sendNext();
    });
  }

  function call(command, args) {
    const entry = newEntry(command, args);
    const replaced = mergeableIndex(entry.state);
    if (replaced >= 0) {
      const [old] = waiting.splice(replaced, 1);
      entry.answer.promise.then(old.answer.resolve, old.answer.reject);
      // Never sent, so the shows after it wait no longer for it itself, but still for the show
      // it waited for: were that still on its way, a later show sent now could overtake it.
      old.drawn.resolve(old.after ? settled(old.after) : undefined);
    }
    waiting.push(entry);
    sendNext();
    return entry.answer.promise;
  }

  call.idle = () => {
    const newest = waiting.length > 0 ? waiting[waiting.length - 1] : current;
    return newest ? settled(newest.answer.promise) : Promise.resolve();
  };
  return call;
}

// The channels of the page's tabs. `call(command, args)` sends a player command through the
// channel of `args.tabId`, made on first use; `forget(tabId)` drops a closed tab's channel.
export function createPlayerChannels(invoke) {
  const channels = new Map(); // tab id -> tab channel
  const showOrder = createShowOrder();
  const send = (command, args) => new Promise((resolve) => resolve(invoke(command, args)));

  function channelOf(tabId) {
    let channel = channels.get(tabId);
    if (!channel) {
      channel = createTabChannel(send, showOrder);
      channels.set(tabId, channel);
    }
    return channel;
  }

  return {
    call: (command, args) => channelOf(args.tabId)(command, args),
    // Settles once every call made so far for the tab has settled.
    idle: (tabId) => channelOf(tabId).idle(),
    forget: (tabId) => channels.delete(tabId),
    has: (tabId) => channels.has(tabId),
    tabs: () => Array.from(channels.keys()),
  };
}
