// A stand-in for the application's bridge in page tests. Command names, argument keys and
// error texts come from contract.json, which a test of the application checks against its
// real command table: a call with an unknown name or without a key is refused with the
// shell's own plain text, as the application would refuse it.
import contract from "./contract.json";

const fill = (template, values) => template.replace(/\{(\w+)\}/g, (_, name) => values[name]);

export function unknownCommandText(command) {
  return fill(contract.texts.unknownCommand, { command });
}

export function missingKeyText(command, key) {
  return fill(contract.texts.missingKey, { command, key });
}

function refusal(command, args) {
  const entry = contract.commands[command];
  if (!entry) return unknownCommandText(command);
  for (const key of Object.keys(entry.args)) {
    if (args === null || typeof args !== "object" || !(key in args)) return missingKeyText(command, key);
  }
  return null;
}

// A promise that the test settles: { promise, resolve, reject }.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function createFakeBridge() {
  const handlers = new Map(); // command -> (args) => value | Promise
  const listeners = new Map(); // event -> Set(handler)
  const calls = [];
  const dialogAnswers = [];
  let failListen = 0;

  const bridge = {
    calls,
    dialogCalls: [],
    invoke(command, args = {}) {
      calls.push({ command, args });
      const refused = refusal(command, args);
      if (refused) return Promise.reject(refused);
      const handler = handlers.get(command);
      try {
        return Promise.resolve(handler ? handler(args) : null);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      if (failListen > 0) {
        failListen -= 1;
        return Promise.reject("listen refused");
      }
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(event).add(entry);
      return Promise.resolve(() => listeners.get(event)?.delete(entry));
    },
    openDialog(options) {
      bridge.dialogCalls.push({ kind: "open", options });
      return dialogAnswers.length ? dialogAnswers.shift() : Promise.resolve(null);
    },
    saveDialog(options) {
      bridge.dialogCalls.push({ kind: "save", options });
      return dialogAnswers.length ? dialogAnswers.shift() : Promise.resolve(null);
    },
    isFullscreen: () => Promise.resolve(false),
    setFullscreen: () => Promise.resolve(null),
    readTextFile: () => Promise.reject("no files in tests"),
    openUrl: () => Promise.resolve(null),

    // Test controls.
    // Answers a command with `fn(args)`: a value, a promise, or a throw for a rejection.
    on(command, fn) {
      if (!contract.commands[command]) throw new Error(`not a command of the contract: ${command}`);
      handlers.set(command, fn);
      return bridge;
    },
    emit(event, payload) {
      for (const handler of Array.from(listeners.get(event) ?? [])) handler(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    answerNextDialog(answer) {
      dialogAnswers.push(answer instanceof Promise ? answer : Promise.resolve(answer));
    },
    refuseNextListen(times = 1) {
      failListen = times;
    },
    commandNames() {
      return calls.map((c) => c.command);
    },
    // The calls, each as "command {args}" without the rect, for order checks.
    log() {
      return calls.map(({ command, args }) => {
        const { rect, ...rest } = args;
        return `${command} ${JSON.stringify(rest)}`;
      });
    },
  };
  return bridge;
}

export { contract };
