// Full screen in the real window, with a window manager on the display as a desktop has one:
// the shell's setter answers once the window is in the asked state, a resize event follows
// every change, and the window then really covers the screen; the page's full-screen button
// follows the window, also when the window's own key changed it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { By, Key } from 'selenium-webdriver';
import { startApp, waitUntil, fixture } from './harness.js';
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
  assert.match(refused.err, /invalid args `fullscreen` for operation `window:set_fullscreen`/);
  const malformed = await shellCall("window.kelvoroShell.operation('fs:read_text_file', { path: 5 })");
  assert.ok(malformed.err, 'an argument of the wrong type is refused, not fatal');
  assert.deepEqual(await shellCall('window.kelvoroShell.isFullscreen()'), { ok: false });
});

test('the full-screen button puts the window in full screen and follows the window\'s own key', async () => {
  const clip = fixture('hap_320x240_10s_sound.mov');
  await app.answerNextDialog(clip);
  await (await app.driver.findElement(By.css('.empty-state .text-button'))).click();
  await waitUntil(async () => (await app.driver.findElements(By.css('.control-bar'))).length === 1, 20000, 'the control bar');
  // Paused, the controls stay in place.
  await app.driver.actions().sendKeys(Key.SPACE).perform();
  const button = () => app.driver.findElement(By.css('.control-bar [aria-label$="full screen"]'));
  await waitUntil(async () => (await app.driver.findElement(By.css('.primary-control')).getAttribute('aria-label')) === 'Play',
    5000, 'the clip to pause');
  assert.equal(await (await button()).getAttribute('aria-label'), 'Enter full screen');

  await (await button()).click();
  await waitUntil(async () => (await (await button()).getAttribute('aria-label')) === 'Exit full screen', 5000, 'the button to change');
  await waitUntil(() => coversScreen(windowGeometry(title), screenSize()), 5000, 'the window to cover the screen');
  const page = await app.driver.executeScript('return [innerWidth, innerHeight]');
  assert.deepEqual(page, [screenSize().width, screenSize().height], 'the page fills the screen');

  execFileSync('xdotool', ['windowactivate', '--sync', windowId(title)]);
  execFileSync('xdotool', ['key', 'F11']);
  await waitUntil(async () => (await (await button()).getAttribute('aria-label')) === 'Enter full screen', 5000,
    'the button to follow the window');
  assert.ok(!coversScreen(windowGeometry(title), screenSize()));

  await (await button()).click();
  await waitUntil(async () => (await (await button()).getAttribute('aria-label')) === 'Exit full screen', 5000, 'full screen again');
  await (await button()).click();
  await waitUntil(async () => (await (await button()).getAttribute('aria-label')) === 'Enter full screen', 5000, 'and back');
  await waitUntil(async () => !coversScreen(windowGeometry(title), screenSize()), 5000, 'the window to leave full screen');
});
