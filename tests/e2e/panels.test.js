// The conversion and image-sequence panels, the media information, the menu and the notices,
// used in the real window as a person uses them: files are opened by a drop, buttons are
// clicked, and the save dialog is answered through the automation hook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { startApp, fixture, waitUntil, screenshot } from './harness.js';

let app;
let driver;
let workDir;

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-panels-'));
  app = await startApp();
  driver = app.driver;
});
after(async () => {
  if (app) await app.stop();
  fs.rmSync(workDir, { recursive: true, force: true });
});

// A private copy of a generated clip: exports write beside their source.
function clipCopy(name, as = name) {
  const dir = fs.mkdtempSync(path.join(workDir, 'src-'));
  const target = path.join(dir, as);
  fs.copyFileSync(fixture(name), target);
  return target;
}

function probeCodec(file) {
  return execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=codec_name',
    '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim();
}

async function find(css, timeout = 15000) {
  return driver.wait(until.elementLocated(By.css(css)), timeout, `waiting for ${css}`);
}

// The text of an element once it has one. Read from the document: panels and toasts fade in,
// and under Xvfb the page's animation clock can stall for seconds, so WebDriver would read a
// panel still at opacity 0 as empty.
async function textOf(css, timeout = 15000) {
  let text = '';
  await find(css, timeout);
  await waitUntil(async () => {
    text = await driver.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent : "";', css);
    return text !== '';
  }, timeout, `the text of ${css}`);
  return text;
}

async function clickWhenEnabled(locator, timeout = 20000) {
  await waitUntil(async () => {
    try {
      const element = await driver.findElement(locator);
      if (!(await element.isEnabled())) return false;
      await element.click();
      return true;
    } catch (e) {
      if (['StaleElementReferenceError', 'NoSuchElementError', 'ElementNotInteractableError'].includes(e.name)) return false;
      throw e;
    }
  }, timeout, `${locator} to be enabled`);
}

// Queries run inside the page: WebDriver's own element lookups can fail with a stale element
// when the page re-renders during the lookup.
async function count(css) {
  return driver.executeScript('return document.querySelectorAll(arguments[0]).length', css);
}

async function gone(css, timeout = 30000) {
  await waitUntil(async () => (await count(css)) === 0, timeout, `${css} to go`);
}

// Opens a file in a new tab through the window's drop handling and waits until it is ready.
async function openByDrop(file) {
  const before = await count('.tab-item-select');
  await app.drop([file]);
  await waitUntil(async () => (await count('.tab-item-select')) === before + 1, 15000, 'the new tab');
  await waitUntil(async () => (await count('.loading-state')) === 0 && (await count('.control-bar')) === 1, 20000,
    'the tab to be ready');
}

// Clicks a control-bar button: the bar hides while a tab plays, and a mouse move shows it.
async function clickControl(label) {
  const main = await find('main.player');
  await waitUntil(async () => {
    await driver.actions().move({ origin: main }).perform();
    try {
      const buttons = await driver.findElements(By.css(`.control-bar.visible button[aria-label="${label}"]`));
      if (buttons.length === 0) return false;
      await buttons[0].click();
      return true;
    } catch (e) {
      if (['StaleElementReferenceError', 'ElementNotInteractableError'].includes(e.name)) return false;
      throw e;
    }
  }, 15000, `the control-bar button ${label}`);
}

// Records every percentage the job overlay shows, from now on.
async function recordPercentages() {
  await driver.executeScript(`
    window.__percents = [];
    const note = () => {
      const span = document.querySelector('.convert-progress-meta span');
      if (span) window.__percents.push(span.textContent);
    };
    window.__percentObserver?.disconnect();
    window.__percentObserver = new MutationObserver(note);
    window.__percentObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
  `);
}

test('a clip converted to H.264 from the conversion panel shows its progress up to 100 % and the finished toast', async () => {
  const source = clipCopy('hap_320x240_2s_sound.mov', 'Clip été 2s.mov');
  await openByDrop(source);
  await clickControl('Convert');
  await find('aside.convert-panel[aria-label="Output format"]');
  const h264 = By.xpath("//aside[contains(@class,'convert-panel')]//button[normalize-space(.)='H.264']");
  await clickWhenEnabled(h264);
  assert.equal(await driver.findElement(h264).getAttribute('aria-pressed'), 'true');
  assert.equal(await count('#hap-chunks'), 0, 'no chunk count for H.264');

  const dest = path.join(path.dirname(source), 'Clip été 2s-converted.mp4');
  await recordPercentages();
  await app.answerNextDialog(dest);
  await clickWhenEnabled(By.css('.convert-run'));
  await find('.convert-overlay');
  assert.equal(await textOf('.toast', 60000), 'Conversion finished');
  const percents = await driver.executeScript('return window.__percents');
  assert.ok(percents.includes('100%'), `percentages shown: ${percents.join(' ')}`);
  assert.equal(probeCodec(dest), 'h264');
  assert.deepEqual(fs.readdirSync(path.dirname(source)).sort(), ['Clip été 2s-converted.mp4', 'Clip été 2s.mov']);
  // The toast goes by itself and the controls come back.
  await gone('.toast', 10000);
  await find('.control-bar');
});

test('the media information panel shows the file\'s codec, size and frame rate', async () => {
  await clickControl('Media info');
  await find('aside.info-panel[aria-label="Media info"]');
  const pairs = await driver.executeScript(`
    return [...document.querySelectorAll('aside.info-panel dl > div')]
      .map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]);
  `);
  assert.deepEqual(pairs.slice(0, 4), [
    ['Codec', 'hap'],
    ['Container', 'mov'],
    ['Resolution', '320 × 240'],
    ['Frame rate', '25 fps'],
  ]);
  assert.equal(pairs[4][0], 'Duration');
  assert.equal(pairs[4][1], '0:02');
  assert.equal(pairs[5][0], 'File size');
  assert.match(pairs[5][1], /^\d+\.\d (KB|MB)$/);
  await clickWhenEnabled(By.css('aside.info-panel button[aria-label="Close media info"]'));
  await gone('aside.info-panel');
});

test('a long conversion cancelled from its overlay leaves no output and no partial file', async () => {
  const source = clipCopy('h264_1920x1080_5s.mp4');
  await openByDrop(source);
  await clickControl('Convert');
  await clickWhenEnabled(By.xpath("//aside[contains(@class,'convert-panel')]//button[normalize-space(.)='ProRes 4444']"));
  const dest = path.join(path.dirname(source), 'cancelled.mov');
  await app.answerNextDialog(dest);
  await clickWhenEnabled(By.css('.convert-run'));
  await find('.convert-overlay');
  assert.equal(await textOf('.convert-overlay strong'), 'Converting…');
  // The percentage and, once known, the speed.
  await waitUntil(async () => (await count('.convert-progress-meta span')) === 2, 30000, 'the first progress report');
  assert.match(await textOf('.convert-progress-meta span:nth-child(2)'), /^\d+\.\d\dx$/);
  // The figures keep the row's own colour (#aeb7c1) and are not cut like the overlay's line
  // of text.
  screenshot('panels-job-progress');
  const figures = await driver.executeScript(`
    return [...document.querySelectorAll('.convert-progress-meta span')]
      .map((span) => { const style = getComputedStyle(span); return [style.color, style.whiteSpace]; });
  `);
  assert.deepEqual(figures, [['rgb(174, 183, 193)', 'normal'], ['rgb(174, 183, 193)', 'normal']]);
  // Meanwhile another tab cannot start a job: its conversion and export buttons are disabled.
  await clickWhenEnabled(By.xpath("(//button[contains(@class,'tab-item-select')])[1]"));
  for (const label of ['Convert', 'Export image sequence']) {
    await find(`.control-bar button[aria-label="${label}"]`);
    const state = await driver.executeScript(
      'const b = document.querySelector(arguments[0]); return [b.disabled, b.title];',
      `.control-bar button[aria-label="${label}"]`);
    assert.deepEqual(state, [true, 'Another tab is busy'], label);
  }
  await clickWhenEnabled(By.xpath("(//button[contains(@class,'tab-item-select')])[2]"));
  await find('.convert-overlay');
  await clickWhenEnabled(By.css('.convert-overlay .text-button'));
  assert.equal(await textOf('.toast', 30000), 'Conversion cancelled');
  assert.equal(await count('.convert-result'), 0, 'a cancel is no failure');
  assert.deepEqual(fs.readdirSync(path.dirname(source)), ['h264_1920x1080_5s.mp4']);
});

test('a PNG sequence exported from the image-sequence panel fills its folder with the frames', async () => {
  // A long name: the notice that names the folder needs more than the window's width.
  const stem = 'frames10_64x48 exported beside its source under a name that makes a long notice';
  const source = clipCopy('frames10_64x48.mov', `${stem}.mov`);
  await openByDrop(source);
  await clickControl('Export image sequence');
  await find('aside.convert-panel[aria-label="Image sequence format"]');
  await clickWhenEnabled(By.xpath("//aside[contains(@class,'convert-panel')]//button[normalize-space(.)='PNG']"));
  const folder = path.join(path.dirname(source), `${stem}_frames`);
  // The toast, read at once with its layout box: it goes by itself 3.2 s after it came. It takes
  // the whole width it may have, min(680px, 86vw), centred over the player (layout boxes: its
  // entrance animation scales it for a moment).
  let box = null;
  await waitUntil(async () => {
    box = await driver.executeScript(`
      const toast = document.querySelector('.toast');
      if (!toast) return null;
      const r = toast.getBoundingClientRect();
      return { text: toast.textContent, width: toast.offsetWidth, left: toast.offsetLeft,
        player: document.querySelector('main').clientWidth, viewport: window.innerWidth,
        row: { left: Math.round(r.left), right: Math.round(r.right), y: Math.round(r.top + r.height / 2) } };
    `);
    return box !== null;
  }, 60000, 'the toast');
  assert.equal(box.text, `Image sequence written to ${folder}`);
  const limit = Math.min(680, box.viewport * 0.86);
  assert.ok(Math.abs(box.width - limit) <= 1, `toast width ${box.width}, limit ${limit}: ${JSON.stringify(box)}`);
  assert.ok(Math.abs(box.left + box.width / 2 - box.player / 2) <= 1, `toast off centre: ${JSON.stringify(box)}`);
  // A picture for a person to look at, taken once the screen shows the toast's text (or the
  // toast's time is up). Under Xvfb the screen can lag the document; a pointer move makes the
  // page paint again.
  await driver.actions().move({ origin: await find('main.player'), x: 0, y: -100 }).perform();
  const rect = await driver.manage().window().getRect();
  const textOnScreen = () => {
    const shot = screenshot('panels-long-toast');
    for (let x = box.row.left + 20; x < box.row.right - 20; x += 1) {
      if (shot.at(Math.max(rect.x, 0) + x, Math.max(rect.y, 0) + box.row.y).every((c) => c > 200)) return true;
    }
    return false;
  };
  await waitUntil(textOnScreen, 2500, 'the toast on the screen').catch(() => {});
  const frames = fs.readdirSync(folder);
  assert.equal(frames.length, 10);
  assert.ok(frames.every((f) => f.endsWith('.png')), frames.join(' '));
});

test('the menu opens the notices with the shipped files, and switches the language at once', async () => {
  const trigger = await find('.info-menu-trigger');
  await trigger.click();
  await clickWhenEnabled(By.css('.info-menu-popover button[role="menuitem"]'));
  await gone('.info-menu-popover', 5000);
  await textOf('.third-party-license-notices');
  const text = await driver.executeScript('return document.querySelector(".third-party-license-notices").textContent');
  const resources = path.join(path.dirname(process.env.KELVORO_APP), 'resources');
  const shipped = fs.readFileSync(path.join(resources, 'THIRD-PARTY-NOTICES.txt'), 'utf8');
  const snappy = fs.readFileSync(path.join(resources, 'licenses', 'COPYING.snappy'), 'utf8');
  const rule = '='.repeat(72);
  assert.ok(text.startsWith(`${shipped}\n\n${rule}\nGNU LESSER GENERAL PUBLIC LICENSE 2.1 — FULL TEXT\n${rule}\n\n`));
  assert.ok(text.endsWith(`\n\n${rule}\nSNAPPY LICENSE — FULL TEXT\n${rule}\n\n${snappy}`));
  await clickWhenEnabled(By.css('.third-party-license-modal button[aria-label="Close"]'));
  await gone('.modal-backdrop', 5000);

  // Language: the popover stays open and every text changes at once.
  await (await find('.info-menu-trigger')).click();
  await clickWhenEnabled(By.xpath("//button[@role='menuitemradio' and normalize-space(.)='日本語']"));
  await waitUntil(async () => (await textOf('.info-menu-label')) === '言語', 5000, 'the Japanese menu');
  assert.equal(await (await find('.tab-bar')).getAttribute('aria-label'), '開いているタブ');
  assert.equal(await (await find('.info-menu-trigger')).getAttribute('aria-label'), '情報メニュー');
  const ja = await driver.findElement(By.xpath("//button[@role='menuitemradio' and normalize-space(.)='日本語']"));
  assert.equal(await ja.getAttribute('aria-checked'), 'true');
  assert.equal(await driver.executeScript('return localStorage.getItem("kelvoro.locale")'), 'ja');
  // Escape closes the menu; a press outside closes it too.
  await driver.actions().sendKeys('\uE00C').perform();
  await gone('.info-menu-popover', 5000);
  await (await find('.info-menu-trigger')).click();
  await find('.info-menu-popover');
  await driver.actions().move({ origin: await find('main.player'), x: 0, y: 100 }).press().release().perform();
  await gone('.info-menu-popover', 5000);
  await clickControl('変換');
  await find('aside.convert-panel[aria-label="出力フォーマット"]');
});
