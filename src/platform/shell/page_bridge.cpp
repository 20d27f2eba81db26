// The page-side half of the bridge, injected into every page at document start.
#include "platform/shell/page_bridge.h"

namespace shell {

// Gives a string literal that lives as long as the program, so the caller must not free it. In the
// script, invoke and operation differ only in the message kind and both go through send, which
// rejects the promise with the "err" value or resolves it with "ok". listen stores the callback
// only after the native side has accepted the event, so a refused listen leaves nothing behind;
// the function it returns removes the callback on the page side only.
const char* page_bridge_script() {
    // The script leaves at once when its object already exists, so running it twice in a page adds
    // no second click listener. __emit walks a copy of the callbacks, so one may unlisten during
    // the call, and an exception in one does not keep the event from the next. Links of the page's
    // own origin keep their normal behaviour. The text must not contain the closing delimiter of
    // this raw string.
    return R"JS(
(() => {
  'use strict';
  if (window.kelvoroShell) return;
  const handler = window.webkit.messageHandlers.kelvoro;
  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  // Every call travels as JSON text and comes back as JSON text {"ok": value} or {"err": value}.
  async function send(message) {
    const replyText = await handler.postMessage(JSON.stringify(message));
    const reply = JSON.parse(replyText);
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    return reply.ok;
  }

  const shell = {
    invoke(command, args) {
      return send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    operation(op, args) {
      return send({ kind: 'operation', op: String(op), args: args === undefined ? {} : args });
    },
    async listen(event, callback) {
      await shell.operation('event:listen', { event });
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return () => {
        const set = listeners.get(event);
        if (set) set.delete(id);
      };
    },
    isFullscreen() { return shell.operation('window:is_fullscreen'); },
    setFullscreen(fullscreen) { return shell.operation('window:set_fullscreen', { fullscreen: !!fullscreen }); },
    openDialog(options) { return shell.operation('dialog:open', options || {}); },
    saveDialog(options) { return shell.operation('dialog:save', options || {}); },
    readTextFile(path) { return shell.operation('fs:read_text_file', { path, baseDir: 'resource' }); },
    openUrl(url) { return shell.operation('opener:open_url', { url: String(url) }); },
    // Called by the native side for every event, in order.
    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of Array.from(set.values())) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.freeze(shell);
  Object.defineProperty(window, 'kelvoroShell', { value: shell, writable: false, configurable: false });

  // Links clicked in the page go to the system opener; the page itself never navigates away.
  document.addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const url = new URL(link.getAttribute('href'), document.baseURI);
    if (url.origin === location.origin) return;
    e.preventDefault();
    shell.openUrl(url.href).catch((err) => console.warn('link not opened', err));
  }, true);
})();
)JS";
}

}  // namespace shell
