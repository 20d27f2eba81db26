// The window under a person's mouse and keys, pressed for real on the X server (xdotool): a
// right-click shows no menu of the web view, no key reloads or navigates the page, and while
// an open dialog is up a click on the page does nothing.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { By } from 'selenium-webdriver';
import { startApp, waitUntil, screenshot } from './harness.js';

let app;
let origin;

before(async () => {
  app = await startApp();
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
});
after(async () => { if (app) await app.stop(); });

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The windows the X server shows now (menus and dialogs are windows of their own).
function viewableWindows() {
  const children = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const ids = [...children.matchAll(/^\s+(0x[0-9a-f]+)/gmi)].map((m) => m[1]);
  return ids.filter((id) => {
    try {
      return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
    } catch { return false; }  // gone meanwhile
  }).sort();
}

// The centre of an element on the screen.
async function screenPoint(css) {
  const r = await app.driver.executeScript(`
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  `, css);
  return { x: Math.round(origin.x + r.x), y: Math.round(origin.y + r.y) };
}

async function realClick(css, button = 1) {
  const at = await screenPoint(css);
  xdotool('mousemove', '--sync', at.x, at.y);
  await pause(150);
  xdotool('click', button);
}

// The page's marks of having been loaded afresh or moved elsewhere.
async function pageLife() {
  return app.driver.executeScript('return { mark: window.__notReloaded === true, url: location.href }');
}

function differingPixels(a, b) {
  let differing = 0;
  for (let y = 0; y < a.height; y += 2) {
    for (let x = 0; x < a.width; x += 2) {
      const p = a.at(x, y);
      const q = b.at(x, y);
      if (Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]) > 30) differing += 1;
    }
  }
  return differing;
}

// The white title on the dark start screen.
function titleDrawn(shot, at) {
  if (!shot.at(at.x - 200, at.y).every((c) => c < 70)) return false;
  for (let x = at.x - 80; x < at.x + 80; x += 1) if (shot.at(x, at.y).every((c) => c > 200)) return true;
  return false;
}

test('a right-click on the page shows nothing: no menu window, the screen unchanged', async () => {
  await app.driver.executeScript('window.__notReloaded = true');
  const start = await pageLife();
  const point = await screenPoint('.empty-state h1');
  xdotool('mousemove', '--sync', point.x, point.y);
  // The start screen painted (its white title drawn) and at rest: two pictures alike.
  let before = null;
  await waitUntil(() => {
    const shot = screenshot('desktop-before-right-click');
    const settled = before !== null && differingPixels(before, shot) === 0 && titleDrawn(shot, point);
    before = shot;
    return settled;
  }, 60000, 'the start screen to show');
  const windowsBefore = viewableWindows();
  for (const css of ['.empty-state h1', '.empty-state .text-button', 'main']) {
    await realClick(css, 3);
    await pause(700);
    assert.deepEqual(viewableWindows(), windowsBefore, `a right-click on ${css} opened no window`);
  }
  xdotool('mousemove', '--sync', point.x, point.y);
  await pause(500);
  const afterShot = screenshot('desktop-after-right-click');
  assert.ok(differingPixels(before, afterShot) < 200, 'the screen looks as before');
  assert.deepEqual(await pageLife(), start, 'the page was not reloaded');
});

test('no key or mouse side button reloads the page or moves it through a history', async () => {
  await app.driver.executeScript(`
    window.__notReloaded = true;
    window.__keys = [];
    document.addEventListener('keydown', (e) => window.__keys.push(e.key));
  `);
  const start = await pageLife();
  const point = await screenPoint('.empty-state h1');
  const presses = [
    ['key', 'F5'], ['key', 'ctrl+r'], ['key', 'ctrl+shift+r'], ['key', 'shift+F5'], ['key', 'ctrl+F5'],
    ['key', 'alt+Left'], ['key', 'alt+Right'], ['key', 'alt+Home'], ['key', 'BackSpace'], ['key', 'shift+BackSpace'],
    ['key', 'XF86Back'], ['key', 'XF86Forward'], ['key', 'XF86Reload'], ['key', 'XF86Refresh'],
    ['click', 8], ['click', 9],
  ];
  xdotool('mousemove', '--sync', point.x, point.y);
  await realClick('.empty-state h1');  // the web view takes the keyboard
  for (const [kind, what] of presses) {
    const keysBefore = await app.driver.executeScript('return window.__keys.length');
    xdotool(kind, what);
    await pause(600);
    assert.deepEqual(await pageLife(), start, `${kind} ${what} left the page as it was`);
    if (kind === 'key') {
      assert.ok(await app.driver.executeScript('return window.__keys.length') > keysBefore, `${what} reached the page`);
    }
  }
});

test('while the open dialog is up a click on the page does nothing, and the page answers again after it', async () => {
  const windowsBefore = viewableWindows();
  // A real dialog (no answer armed), opened by the page's own button.
  await app.driver.executeScript("document.querySelector('.empty-state .text-button').click()");
  let dialogs = [];
  await waitUntil(() => { dialogs = viewableWindows().filter((id) => !windowsBefore.includes(id)); return dialogs.length === 1; },
    15000, 'the open dialog to show');
  const [dialog] = dialogs;
  try {
    // Out of the way of the page's buttons, so that a click there reaches the page's window.
    xdotool('windowmove', '--sync', dialog, 1200, 760);
    await pause(300);
    await realClick('.info-menu-trigger');
    await pause(700);
    await realClick('.empty-state .text-button');
    await pause(1500);
    assert.equal(await app.driver.executeScript("return document.querySelector('.info-menu-trigger').getAttribute('aria-expanded')"),
      'false', 'the menu did not open behind the dialog');
    assert.deepEqual(viewableWindows().filter((id) => !windowsBefore.includes(id)), [dialog], 'no second dialog opened');
  } finally {
    // Cancelled with its own key, as a person would; a second dialog, if one opened, goes too.
    for (const id of viewableWindows().filter((w) => !windowsBefore.includes(w)).reverse()) {
      try {
        xdotool('windowfocus', '--sync', id);
        xdotool('key', 'Escape');
        await pause(300);
      } catch { /* closed meanwhile */ }
    }
  }
  await waitUntil(() => viewableWindows().length === windowsBefore.length, 10000, 'the dialog to close');
  // The page takes a real click again where it took none before.
  await realClick('.info-menu-trigger');
  await waitUntil(async () => (await app.driver.findElements(By.css('.info-menu-popover'))).length === 1, 5000,
    'the menu to open');
});
