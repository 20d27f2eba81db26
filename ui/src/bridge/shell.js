// The page's one way to the application: a thin wrapper over the `window.kelvoroShell` global
// that the shell injects. Commands answer a Promise that rejects with an AppError object or a
// plain text; listeners get the event's payload and are removed by the function `listen`
// resolves to. Tests install a fake with the same shape (fakeBridge.js).
import contract from "./contract.json";

export const SHELL_EVENTS = contract.shellEvents;

// The error parameter that names a picked file whose name is not text.
export const UNREADABLE_NAME_PARAM = contract.unreadableFileName.param;

export function createShellBridge(raw) {
  return {
    invoke: (command, args = {}) => raw.invoke(command, args),
    listen: (event, handler) => raw.listen(event, (message) => handler(message?.payload)),
    openDialog: (options) => raw.openDialog(options),
    saveDialog: (options) => raw.saveDialog(options),
    isFullscreen: () => raw.isFullscreen(),
    setFullscreen: (on) => raw.setFullscreen(on),
    readTextFile: (path) => raw.readTextFile(path),
    openUrl: (url) => raw.openUrl(url),
  };
}

// A bridge whose every call fails: the page outside the application (a plain browser).
function absentBridge() {
  const refuse = () => Promise.reject("kelvoro shell is not available");
  return {
    invoke: refuse,
    listen: refuse,
    openDialog: refuse,
    saveDialog: refuse,
    isFullscreen: refuse,
    setFullscreen: refuse,
    readTextFile: refuse,
    openUrl: refuse,
  };
}

let current = null;

// The bridge of this page.
export function shellBridge() {
  if (!current) {
    const raw = globalThis.window?.kelvoroShell;
    current = raw ? createShellBridge(raw) : absentBridge();
  }
  return current;
}

// Listens to an event and answers a function that removes the listener, also when it is
// called before the registration has answered. A failed registration is reported to `onError`.
export function listenUntilDisposed(bridge, event, handler, onError = () => {}) {
  let disposed = false;
  let unlisten = null;
  bridge.listen(event, (payload) => {
    if (!disposed) handler(payload);
  }).then(
    (remove) => {
      if (disposed) remove();
      else unlisten = remove;
    },
    onError,
  );
  return () => {
    disposed = true;
    if (unlisten) unlisten();
    unlisten = null;
  };
}
