// Full screen in the real window, with a window manager on the display as a desktop has one:
// the shell's setter answers once the window is in the asked state, a resize event follows
// every change, and the window then really covers the screen.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startApp, waitUntil } from './harness.js';
import { startWindowManager } from './window-manager.js';

let wm;
let app;

// The screen and the application window's geometry as the X server has it.
function screenSize() {
  const out = execFileSync('xwininfo', ['-root'], { encoding: 'utf8' });
  return { width: Number(out.match(/Width: (\d+)/)[1]), height: Number(out.match(/Height: (\d+)/)[1]) };
}
// The application's mapped top-level window (GTK also names an unmapped leader window).
function windowId(title) {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' }).trim().split('\n');
  assert.equal(ids.length, 1, `one visible window named ${title}`);
  return ids[0];
}
function windowGeometry(title) {
  const out = execFileSync('xwininfo', ['-id', windowId(title)], { encoding: 'utf8' });
  const n = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
}
const coversScreen = (g, s) => g.x === 0 && g.y === 0 && g.width === s.width && g.height === s.height;

async function shellCall(expression) {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => ${expression}).then((ok) => done({ ok: ok === undefined ? null : ok }), (err) => done({ err: String(err) }));
  `);
}

let title;
before(async () => {
  wm = await startWindowManager();
  app = await startApp();
  title = await app.driver.getTitle();
  await app.collect('kelvoro://resize');
});
after(async () => {
  if (app) await app.stop();
  if (wm) await wm.stop();
});

test('the setter answers once the window is in full screen, then a resize event follows', async () => {
  const screen = screenSize();
  assert.ok(!coversScreen(windowGeometry(title), screen), 'the window starts smaller than the screen');
  assert.deepEqual(await shellCall('window.kelvoroShell.isFullscreen()'), { ok: false });
  const marks = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    window.kelvoroShell.setFullscreen(true).then(async () => {
      const answered = performance.now();
      done({ answered, now: await window.kelvoroShell.isFullscreen() });
    }, (e) => done({ err: String(e) }));
  `);
  assert.equal(marks.err, undefined);
  assert.equal(marks.now, true, 'full screen right after the setter answered');
  await waitUntil(async () => (await app.events('kelvoro://resize')).some((e) => e.t >= marks.answered), 5000, 'a resize after the answer');
  const resized = (await app.events('kelvoro://resize')).filter((e) => e.t >= marks.answered);
  assert.equal(typeof resized[0].payload.width, 'number');
  await waitUntil(() => coversScreen(windowGeometry(title), screen), 5000, 'the window to cover the screen');
});

test('asking for the state the window is in answers at once', async () => {
  assert.deepEqual(await shellCall('window.kelvoroShell.setFullscreen(true)'), { ok: null });
  assert.deepEqual(await shellCall('window.kelvoroShell.isFullscreen()'), { ok: true });
});

test('the window\'s own F11 key leaves full screen, and a resize event tells the page', async () => {
  const before = (await app.events('kelvoro://resize')).length;
  execFileSync('xdotool', ['windowactivate', '--sync', windowId(title)]);
  execFileSync('xdotool', ['key', 'F11']);
  await waitUntil(async () => (await shellCall('window.kelvoroShell.isFullscreen()')).ok === false, 5000, 'full screen to end');
  await waitUntil(async () => (await app.events('kelvoro://resize')).length > before, 5000, 'a resize event');
  assert.ok(!coversScreen(windowGeometry(title), screenSize()));
});

test('a setter with an argument of the wrong type is refused and changes nothing', async () => {
  const refused = await shellCall("window.kelvoroShell.operation('window:set_fullscreen', { fullscreen: 'yes' })");
  assert.match(refused.err, /fullscreen must be a boolean/);
  const malformed = await shellCall("window.kelvoroShell.operation('fs:read_text_file', { path: 5 })");
  assert.ok(malformed.err, 'an argument of the wrong type is refused, not fatal');
  assert.deepEqual(await shellCall('window.kelvoroShell.isFullscreen()'), { ok: false });
});
