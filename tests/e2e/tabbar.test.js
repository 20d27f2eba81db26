// The tab bar of the real 800 x 600 window with more tabs than it holds, under a person's
// mouse on the X server (xdotool): eight clips with long names opened one after another through
// the new-tab button, clicked where it shows; a partly shown tab that is clicked comes into
// view; a real wheel over the bar moves the row of tabs; a tab closed leaves the row where it
// stands; a window made wide and narrow again keeps the active tab in view.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, waitUntil, fixture, screenshot } from './harness.js';

const NAMES = Array.from({ length: 10 }, (_, i) => `clip ${i + 1} with a name longer than its tab can show.mov`);

let app;
let origin;
let files;

before(async () => {
  // Short, small clips, so that ten tabs open quickly.
  const clip = fixture('hap_64x48.mov');
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-tabbar-'));
  for (const name of NAMES) fs.copyFileSync(clip, path.join(files, name));
  app = await startApp();
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
});
after(async () => {
  if (app) await app.stop();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (css) => app.driver.executeScript('return document.querySelectorAll(arguments[0]).length', css);

// Moves the real pointer to a point of the page (CSS pixels from the web view's corner). A
// synchronous move to where the pointer already is would wait for a motion that never comes.
async function pointAt({ x, y }) {
  const to = [Math.round(origin.x + x), Math.round(origin.y + y)];
  const here = xdotool('getmouselocation', '--shell').match(/^X=(\d+)\nY=(\d+)$/m);
  if (!here || Number(here[1]) !== to[0] || Number(here[2]) !== to[1]) xdotool('mousemove', '--sync', ...to);
  await pause(150);
}

// The centre of the first element matching `css`, whether it lies in the window, and what a
// pointer there meets: `hits` when that is the element or inside it.
async function centreOf(css) {
  return app.driver.executeScript(`
    const el = document.querySelector(arguments[0]);
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inWindow = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
    const top = inWindow ? document.elementFromPoint(x, y) : null;
    const describe = (e) => e ? e.tagName.toLowerCase() + '.' + (e.getAttribute('class') || '').replace(/ /g, '.') : 'nothing';
    return { x, y, inWindow, hits: !!top && el.contains(top), met: describe(top) };
  `, css);
}

// The row the tabs sit in: its visible span on the page, its scroll position, and each tab's span,
// name and whether it is the active one.
async function row() {
  return app.driver.executeScript(`
    const row = document.querySelector('.tab-item').parentElement;
    const view = row.getBoundingClientRect();
    const tabs = [...document.querySelectorAll('.tab-item[data-tab-id]')].map((t) => {
      const r = t.getBoundingClientRect();
      const s = t.querySelector('.tab-item-select').getBoundingClientRect();
      return { left: r.left, right: r.right, selectLeft: s.left, selectRight: s.right,
        name: t.querySelector('.tab-item-label').textContent, active: t.classList.contains('active') };
    });
    return { left: view.left, right: view.right, top: view.top, bottom: view.bottom,
      scrollLeft: row.scrollLeft, clientWidth: row.clientWidth, scrollWidth: row.scrollWidth, tabs };
  `);
}

// The active tab lies wholly within the row's view, and a pointer at its label meets it.
async function assertActiveTabShown(name) {
  const bar = await row();
  const active = bar.tabs.find((t) => t.active);
  assert.equal(active?.name, name, 'the tab chosen is the active one');
  assert.ok(active.left >= bar.left - 0.5 && active.right <= bar.right + 0.5,
    `${name} lies within the bar's view: tab ${active.left}..${active.right}, view ${bar.left}..${bar.right}`);
  const label = await centreOf('.tab-item.active .tab-item-select');
  assert.ok(label.hits, `a pointer at the middle of ${name} meets ${label.met}`);
}

// A pointer at the middle of `css` meets it, within the window.
async function assertMet(css, when) {
  const at = await centreOf(css);
  assert.ok(at.inWindow && at.hits,
    `${when}: the middle of ${css} (${Math.round(at.x)}, ${Math.round(at.y)}) is `
    + `${at.inWindow ? `covered by ${at.met}` : 'outside the window'}`);
  return at;
}

// Waits until the page has drawn twice, so that whatever a change set off has run.
const twoFrames = () => app.driver.executeAsyncScript(
  'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

// Turns the real wheel over the middle of the bar, a notch at a time, until the row stands at
// its 'start' or its 'end'.
async function wheelRowTo(end) {
  let now = await row();
  await pointAt({ x: (now.left + now.right) / 2, y: (now.top + now.bottom) / 2 });
  const there = (r) => (end === 'start' ? r.scrollLeft < 0.5 : r.scrollLeft > r.scrollWidth - r.clientWidth - 0.5);
  for (let notch = 0; !there(now); notch += 1) {
    assert.ok(notch < 100, `the row reaches its ${end} within 100 notches: it stands at ${now.scrollLeft}`);
    const was = now.scrollLeft;
    xdotool('click', end === 'start' ? 4 : 5);
    await waitUntil(async () => { now = await row(); return now.scrollLeft !== was; }, 5000,
      `the row to move towards its ${end} from ${was}`);
  }
}

// Makes the window `width` px wide (600 high) and waits until the page has that width and has
// been drawn.
async function resizeWindow(width) {
  const window = app.driver.manage().window();
  await window.setRect({ width, height: 600 });
  await waitUntil(async () => (await app.driver.executeScript('return innerWidth')) === width, 5000,
    `the page to be ${width} px wide`);
  await twoFrames();
}

// Opens a file as a person does: the dialog (answered by the test hook) opened by a real click
// at the middle of `css`; then waits for the new tab to play.
async function openThroughButton(css, file, tabs) {
  const at = await assertMet(css, `before tab ${tabs}`);
  await app.answerNextDialog(file);
  await pointAt(at);
  xdotool('click', 1);
  await waitUntil(async () => !(await app.dialogPending()), 15000, `the dialog of tab ${tabs} to be answered`);
  await waitUntil(async () => (await count('.tab-item[data-tab-id]')) === tabs, 15000, `tab ${tabs}`);
  await waitUntil(async () => (await count('.loading-state')) === 0, 30000, `tab ${tabs} to load`);
}

test('eight files opened one after another through the new-tab button, each time clicked where it shows', async () => {
  for (const [i, name] of NAMES.slice(0, 8).entries()) {
    await openThroughButton(i === 0 ? '.empty-state .text-button' : '.tab-new', path.join(files, name), i + 1);
    await assertMet('.tab-new', `after tab ${i + 1}`);
    await assertActiveTabShown(name);
  }
  const bar = await row();
  assert.ok(bar.scrollWidth > bar.clientWidth + 600, `the tabs are wider than the bar: ${bar.scrollWidth} in ${bar.clientWidth}`);
  screenshot('tabbar-eight-tabs');
});

test('a partly shown tab that is clicked comes wholly into view', async () => {
  const bar = await row();
  // The tab at an edge of the bar's view with the most of its label showing, yet not all.
  const visible = (t) => Math.min(t.selectRight, bar.right) - Math.max(t.selectLeft, bar.left);
  const partly = bar.tabs.filter((t) => (t.left < bar.left - 1 || t.right > bar.right + 1) && visible(t) >= 16)
    .sort((a, b) => visible(b) - visible(a))[0];
  assert.ok(partly, `a tab partly shown at an edge: ${JSON.stringify(bar)}`);
  const x = (Math.max(partly.selectLeft, bar.left) + Math.min(partly.selectRight, bar.right)) / 2;
  await pointAt({ x, y: (bar.top + bar.bottom) / 2 });
  xdotool('click', 1);
  await waitUntil(async () => (await row()).tabs.find((t) => t.active)?.name === partly.name, 10000,
    `${partly.name} to become the active tab`);
  await assertActiveTabShown(partly.name);
});

test('a wheel turned over the tab bar moves its row of tabs sideways, both ways', async () => {
  const start = await row();
  assert.ok(start.scrollWidth > start.clientWidth, 'the tabs are wider than the bar');
  assert.ok(start.tabs.length >= 4, `${start.tabs.length} tabs`);
  // The row stands where the tab chosen above brought it, short of either end. The pointer
  // rests over the middle of the bar, on a tab.
  await pointAt({ x: (start.left + start.right) / 2, y: (start.top + start.bottom) / 2 });
  let now = start;
  for (const [button, direction, what] of [[5, 1, 'down'], [4, -1, 'up'], [4, -1, 'up again']]) {
    const was = now;
    xdotool('click', button);
    await waitUntil(async () => { now = await row(); return (now.scrollLeft - was.scrollLeft) * direction > 1; }, 5000,
      `the row to move on a wheel ${what} (stayed at ${was.scrollLeft})`);
    // The tabs themselves moved on the page by as much.
    const moved = now.tabs[0].left - was.tabs[0].left;
    assert.ok(Math.abs(moved + (now.scrollLeft - was.scrollLeft)) < 1, `the tabs moved by ${moved}`);
  }
});

test('closing the first tab while the row stands at its start leaves the row there', async () => {
  // Two more files through the new-tab button at the row's end: ten tabs, the last one active.
  await wheelRowTo('end');
  for (const i of [8, 9]) {
    await openThroughButton('.tab-new', path.join(files, NAMES[i]), i + 1);
    await assertActiveTabShown(NAMES[i]);
  }
  await wheelRowTo('start');
  const before = await row();
  assert.ok(before.scrollWidth > before.clientWidth + 600, `the tabs are wider than the bar: ${before.scrollWidth} in ${before.clientWidth}`);

  const close = await assertMet('.tab-item[data-tab-id] .tab-item-close', 'with the row at its start');
  await pointAt(close);
  xdotool('click', 1);
  await waitUntil(async () => (await count('.tab-item[data-tab-id]')) === 9, 10000, 'the first tab to close');
  await twoFrames();
  const after = await row();
  assert.equal(after.tabs[0].name, NAMES[1], 'the second tab is now the first');
  assert.equal(after.tabs.find((t) => t.active)?.name, NAMES[9], 'the last tab is still the active one');
  assert.equal(after.scrollLeft, 0, 'the row stays at its start');
  // What now lies under the pointer is the tab that followed the closed one.
  const met = await app.driver.executeScript(
    'return document.elementFromPoint(arguments[0], arguments[1])?.closest(".tab-item")?.querySelector(".tab-item-label")?.textContent',
    close.x, close.y);
  assert.equal(met, NAMES[1]);
});

test('a window made wide and then 800 px wide again keeps the active tab whole in view', async () => {
  const window = app.driver.manage().window();
  const was = await window.getRect();
  // The row at its end, where the active last tab shows.
  await wheelRowTo('end');
  await assertActiveTabShown(NAMES[9]);
  try {
    // Wide, the row still holds less than all the tabs, and the active last tab still shows.
    await resizeWindow(1280);
    const wide = await row();
    assert.ok(wide.scrollWidth > wide.clientWidth, `the tabs are wider than the bar: ${wide.scrollWidth} in ${wide.clientWidth}`);
    await assertActiveTabShown(NAMES[9]);
    await resizeWindow(800);
    await assertActiveTabShown(NAMES[9]);
  } finally {
    await window.setRect({ width: was.width, height: was.height });
  }
});
