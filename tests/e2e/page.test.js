// The page in the real window, used as a person uses it: files opened by a drop and through
// the open dialog, each playing in its own tab under the transparent page; switching and
// closing tabs; a file that is no video; the Japanese page after a restart.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  startApp, waitUntil, fixture, threadNames, screenshot, makeDataHome, removeDataHome,
} from './harness.js';

const isRed = ([r, g, b]) => r > 180 && g < 80 && b < 80;
const isBlue = ([r, g, b]) => b > 180 && r < 80 && g < 80;
const isDark = ([r, g, b]) => r < 70 && g < 70 && b < 70;

let app;
let home;
let files;
let red;
let blue;
let origin;

before(async () => {
  red = fixture('hap_red_320x240_120s.mov');
  blue = fixture('hap_blue_320x240_120s.mov');
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-page-'));
  home = makeDataHome();
  app = await startApp({ dataHome: home });
  await findOrigin();
});

async function findOrigin() {
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
}
after(async () => {
  if (app) await app.stop();
  if (home) await removeDataHome(home);
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

const $$ = (css) => app.driver.findElements(By.css(css));
// Reads go through the page's own DOM: a page that re-renders while WebDriver collects its
// element handles makes them stale.
const count = (css) => app.driver.executeScript('return document.querySelectorAll(arguments[0]).length', css);
// The tab labels (their text; the page's text is not selectable, which WebDriver's getText skips).
const tabNames = () => app.driver.executeScript(
  "return [...document.querySelectorAll('.tab-item-label')].map((e) => e.textContent)");
const mainClasses = async () => (await app.driver.executeScript("return document.querySelector('main').className")).split(' ');

// The colour at a point of the page (CSS pixels from the web view's corner) on the screen.
function pixelAt(shot, x, y) {
  return shot.at(origin.x + Math.round(x), origin.y + Math.round(y));
}

// An element's rectangle in CSS pixels from the web view's corner.
async function rectOf(css) {
  return app.driver.executeScript(`
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  `, css);
}

// A point of the player area below the tab bar (the video placeholder covers the player).
async function videoPoint() {
  const r = await rectOf('main');
  return { x: r.x + r.width / 2, y: r.y + r.height * 0.6 };
}

async function waitForPicture(predicate, what) {
  const at = await videoPoint();
  let last;
  await waitUntil(() => { last = pixelAt(screenshot('page-latest'), at.x, at.y); return predicate(last); },
    15000, `${what} (last ${last})`);
}

// Clicks the element at this index of those that match, finding it again when the page
// re-rendered meanwhile.
async function clickAt(css, index = 0) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      await (await $$(css))[index].click();
      return;
    } catch (error) {
      if (error.name !== 'StaleElementReferenceError' || attempt >= 5) throw error;
    }
  }
}

async function openThroughDialog(filePath) {
  await app.answerNextDialog(filePath);
  await app.driver.findElement(By.css('.tab-new')).click();
  await waitUntil(async () => !(await app.dialogPending()), 10000, 'the dialog to be answered');
}

test('a dropped clip opens in a tab, loads, and plays under the transparent page', async () => {
  assert.equal(await count('.tab-bar'), 0);
  assert.ok(!(await mainClasses()).includes('player-native'));
  for (const kind of ['enter', 'leave', 'drop']) await app.collect(`kelvoro://drag-${kind}`);
  await app.drop([red, blue]);
  await waitUntil(async () => (await tabNames()).length === 1, 10000, 'the tab');
  assert.deepEqual(await tabNames(), ['hap_red_320x240_120s.mov'], 'only the first dropped file opens');
  assert.equal((await app.events('kelvoro://drag-enter')).length, 1);
  assert.equal((await app.events('kelvoro://drag-drop')).length, 1);
  assert.equal((await app.events('kelvoro://drag-leave')).length, 0, 'the leave GTK sends before a drop stays away');
  assert.equal(await count('.drag-overlay'), 0);
  await waitUntil(async () => (await mainClasses()).includes('player-native'), 15000, 'the native player');
  await waitUntil(async () => (await count('.loading-state')) === 0, 15000, 'the loading overlay to go');
  assert.equal(await count('.error-state'), 0);

  await waitForPicture(isRed, 'the red picture in the placeholder');
  // In one picture of the screen: the video inside the placeholder, and the tab bar painted
  // over it (dark, not red) right of the tab. The page can lag a frame behind a new video
  // view on a busy machine, so the pair is awaited.
  const bar = await rectOf('.tab-bar');
  const label = await rectOf('.tab-item');
  const at = await videoPoint();
  let seen;
  await waitUntil(() => {
    const shot = screenshot('page-red-playing');
    seen = { video: pixelAt(shot, at.x, at.y), bar: pixelAt(shot, label.x + label.width + 200, bar.y + bar.height / 2) };
    return isRed(seen.video) && isDark(seen.bar);
  }, 10000, `video and tab bar in one picture (last ${JSON.stringify(seen)})`);
});

test('a second file from the open dialog opens a second tab, and switching tabs switches the picture', async () => {
  await openThroughDialog(blue);
  await waitUntil(async () => (await tabNames()).length === 2, 10000, 'the second tab');
  await waitUntil(async () => (await count('main.player-native .native-video-host[data-tab-id="2"]')) === 1,
    15000, 'the second tab to play');
  await waitForPicture(isBlue, 'the blue picture of the new tab');
  const attribute = (css, name) => app.driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.getAttribute(arguments[1]))', css, name);
  assert.deepEqual(await attribute('.tab-item', 'class'), ['tab-item', 'tab-item active', 'tab-item tab-new']);

  await clickAt('.tab-item-select', 0);
  await waitForPicture(isRed, 'the red picture after switching back');
  assert.deepEqual(await attribute('.tab-item-select', 'aria-pressed'), ['true', 'false']);
  await clickAt('.tab-item-select', 1);
  await waitForPicture(isBlue, 'the blue picture after switching again');
});

test('the open dialog takes an upper-case .MOV and hides files that are no video', async () => {
  const upper = path.join(files, 'CLIP.MOV');
  fs.copyFileSync(red, upper);
  await openThroughDialog(upper);
  await waitUntil(async () => (await tabNames()).length === 3, 10000, 'the CLIP.MOV tab');
  assert.equal((await tabNames())[2], 'CLIP.MOV');

  const text = path.join(files, 'notes.txt');
  fs.writeFileSync(text, 'not a video');
  await openThroughDialog(text);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await tabNames()).length, 3, 'a file the filter hides cannot be picked');
});

test('a dropped file that is no video shows the localised error', async () => {
  const text = path.join(files, 'notes.txt');
  await app.drop([text]);
  await waitUntil(async () => (await count('.error-state')) === 1, 15000, 'the error overlay');
  const overlay = await app.driver.findElement(By.css('.error-state'));
  assert.equal(await overlay.findElement(By.css('strong')).getText(), 'Could not open the video');
  assert.match(await overlay.findElement(By.css('p')).getText(), /unsupported or damaged|does not exist|went wrong/);
  assert.equal(await count('.loading-state'), 0);
  assert.ok(!(await mainClasses()).includes('player-native'));
  assert.equal((await tabNames()).at(-1), 'notes.txt');
});

test('closing every tab stops their players and returns to the empty start', async () => {
  const pid = app.pids[0];
  while ((await count('.tab-item-close')) > 0) {
    const before = await count('.tab-item-close');
    await clickAt('.tab-item-close');
    await waitUntil(async () => (await count('.tab-item-close')) < before, 10000, 'the tab to close');
  }
  assert.equal(await count('.tab-bar'), 0);
  assert.ok(!(await mainClasses()).includes('player-native'));
  await waitUntil(() => !threadNames(pid).some((n) => n.startsWith('native-playe')), 10000, 'the players to stop');
  // The start screen paints the page's own dark background again.
  let last;
  await waitUntil(() => { last = pixelAt(screenshot('page-empty'), 400, 300); return isDark(last); },
    10000, `the dark start screen (last ${last})`);
});

// Whether the characters at these indexes of an element's text are drawn as different glyphs:
// a missing font draws every character as the same empty box.
async function glyphsDiffer(css, indexes) {
  const rects = await app.driver.executeScript(`
    const [css, indexes] = arguments;
    const node = document.querySelector(css).firstChild;
    return indexes.map((i) => {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
    });
  `, css, indexes);
  const w = Math.min(...rects.map((r) => r.w));
  const h = Math.min(...rects.map((r) => r.h));
  assert.ok(w >= 8 && h >= 8, `glyph boxes ${JSON.stringify(rects)}`);
  const measure = () => {
    const shot = screenshot('page-japanese');
    const ink = (r) => {
      const bits = [];
      for (let y = 0; y < h; y += 1) for (let x = 0; x < w; x += 1) bits.push(pixelAt(shot, r.x + x, r.y + y)[0] > 128 ? 1 : 0);
      return bits;
    };
    const [a, b] = rects.map(ink);
    const differing = a.filter((bit, i) => bit !== b[i]).length;
    return { differing, inkA: a.filter(Boolean).length, inkB: b.filter(Boolean).length, total: a.length };
  };
  // The overlay reaches the screen a moment after it is in the document.
  let result = measure();
  await waitUntil(() => { result = measure(); return result.inkA > 10 && result.inkB > 10; }, 10000, 'the text on screen')
    .catch(() => {});
  return result;
}

test('with Japanese stored as the choice, a restarted application shows Japanese glyphs', async () => {
  await app.driver.executeScript("localStorage.setItem('kelvoro.locale', 'ja')");
  await app.stop();
  app = null;
  app = await startApp({ dataHome: home });
  await findOrigin();
  const main = await app.driver.findElement(By.css('main'));
  assert.equal(await main.getAttribute('aria-label'), 'kelvoro 動画プレイヤー');
  assert.equal(await app.driver.executeScript('return document.documentElement.lang'), 'en');

  await app.drop([path.join(files, 'notes.txt')]);
  await waitUntil(async () => (await count('.error-state strong')) === 1, 15000, 'the error overlay');
  const heading = await app.driver.findElement(By.css('.error-state strong')).getText();
  assert.equal(heading, '動画を開けませんでした');
  assert.equal(await app.driver.findElement(By.css('.tab-item-close')).getAttribute('aria-label'), 'notes.txt を閉じる');
  // 動 and 画 drawn as two different glyphs with ink: a font covers Japanese.
  const g = await glyphsDiffer('.error-state strong', [0, 1]);
  assert.ok(g.inkA > 10 && g.inkB > 10, JSON.stringify(g));
  assert.ok(g.differing > g.total * 0.05, `glyphs look alike: ${JSON.stringify(g)}`);
});
