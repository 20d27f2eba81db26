// The application window, its page and the command bridge.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.js';

let app;
before(async () => { app = await startApp(); });
after(async () => { if (app) await app.stop(); });

test('the page loads with its title and is served under its content security policy', async () => {
  assert.equal(await app.driver.getTitle(), 'kelvoro');
  assert.equal(await app.driver.executeScript('return location.protocol'), 'kelvoro:');
  // An inline script is refused by the policy: it never runs.
  const ran = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    setTimeout(() => done(window.__inlineRan), 200);
  `);
  assert.equal(ran, false);
  assert.equal(await app.driver.executeScript('return typeof window.kelvoroShell.invoke'), 'function');
});

test('a known command answers and an unknown one is refused with a plain text', async () => {
  const notices = await app.invoke('get_third_party_notices');
  assert.equal(typeof notices.ok, 'string');
  assert.match(notices.ok, /FFmpeg/);
  const unknown = await app.invoke('Get_third_party_notices');
  assert.equal(unknown.err, 'Command Get_third_party_notices not found');
});

test('page-side operations are checked against the permission set', async () => {
  const notices = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.readTextFile('resources/THIRD-PARTY-NOTICES.txt').then((t) => done({ ok: t }), (e) => done({ err: String(e) }));
  `);
  assert.equal(typeof notices.ok, 'string');
  const outside = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.readTextFile('../../../../etc/passwd').then((t) => done({ ok: t }), (e) => done({ err: String(e) }));
  `);
  assert.ok(outside.err, 'reading outside the resource folder is refused');
  const url = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.openUrl('file:///etc/passwd').then(() => done('opened'), (e) => done(String(e)));
  `);
  assert.match(url, /not allowed/);
  const tray = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.operation('shell:execute', {}).then(() => done('ran'), (e) => done(String(e)));
  `);
  assert.match(tray, /not allowed/);
});

test('without a window manager full screen cannot happen: the setter says so after its bounded wait', async () => {
  const answer = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.setFullscreen(true).then(() => done({ ok: true }), (e) => done({ err: String(e) }));
  `);
  assert.match(answer.err, /did not change its full-screen state/);
  assert.equal(await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.isFullscreen().then(done, (e) => done(String(e)));
  `), false);
});
