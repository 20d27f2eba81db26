// Fast tab switches in the real window: however quickly a person clicks between two playing
// tabs, and however long the application stalls meanwhile, the last tab chosen is the one that
// plays and draws, and the other is paused and hidden, as its player's own statuses and state
// lines say.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitUntil, fixture, screenshot } from './harness.js';

const isRed = ([r, g, b]) => r > 180 && g < 80 && b < 80;
const isBlue = ([r, g, b]) => b > 180 && r < 80 && g < 80;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let app;
let origin;
let red;
let blue;

before(async () => {
  red = fixture('hap_red_320x240_120s.mov');
  blue = fixture('hap_blue_320x240_120s.mov');
  // The player's state lines (playing, hidden, draws) on standard error, once a second each.
  app = await startApp({ env: { KELVORO_PLAYER_DEBUG: '1' } });
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
  await app.collect('native-player-status');
});
after(async () => { if (app) await app.stop(); });

const count = (css) => app.driver.executeScript('return document.querySelectorAll(arguments[0]).length', css);

async function openByDrop(file, tabs) {
  await app.drop([file]);
  await waitUntil(async () => (await count('.tab-item-select')) === tabs, 10000, `tab ${tabs}`);
  await waitUntil(async () => (await count(`main.player-native .native-video-host[data-tab-id="${tabs}"]`)) === 1
    && (await count('.loading-state')) === 0, 20000, `tab ${tabs} to play`);
}

// The centre of each tab's label button, in the web view's CSS pixels.
async function tabCentres() {
  return app.driver.executeScript(`
    return [...document.querySelectorAll('.tab-item-select')].map((b) => {
      const r = b.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
  `);
}

// The newest status of each tab that arrived after `since` (the page's clock).
async function latestStatuses(since) {
  const all = await app.events('native-player-status');
  const latest = {};
  for (const e of all) if (e.t > since) latest[e.payload.tabId] = e.payload;
  return latest;
}

const pageNow = () => app.driver.executeScript('return performance.now()');

// The players' state lines written after the given index of the standard error text.
function stateLines(fromChar) {
  const text = app.stderr.join('').slice(fromChar);
  return [...text.matchAll(/native player: playing=(\S+) t=\S+ uploads=\d+ presents=\d+ .*hidden=(\S+) /g)]
    .map((m) => `playing=${m[1]} hidden=${m[2]}`);
}

async function videoColour() {
  const at = await app.driver.executeScript(`
    const r = document.querySelector('main').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height * 0.6) };
  `);
  return screenshot('tabswitch-latest').at(origin.x + at.x, origin.y + at.y);
}

// Clicks the tab labels at these centres one after another, as fast as a hand can.
async function fastClicks(centres) {
  let actions = app.driver.actions();
  for (const at of centres) actions = actions.move({ origin: 'viewport', ...at }).press().release().pause(15);
  await actions.perform();
}

// Only `tab` plays and draws; `other` is paused and hidden.
async function expectOnlyPlaying(tab, other, name, colour) {
  assert.equal(await app.driver.executeScript(
    "return document.querySelector('.tab-item.active .tab-item-label').textContent"), name);
  // Statuses sent once the commands have been carried out: the chosen tab plays on, the other
  // is paused, its position standing still. On a loaded machine the commands may take a while
  // to be carried out, so the newest statuses are awaited until they say so (bounded); what
  // they said last is in the failure.
  await sleep(1500);
  const since = await pageNow();
  let seen = {};
  const settled = () => seen[tab]?.playing === true && seen[other]?.playing === false;
  await waitUntil(async () => {
    seen = await latestStatuses(since);
    return settled();
  }, 20000, 'the statuses of the commands carried out').catch(() => {});
  assert.equal(seen[tab]?.playing, true, `tab ${tab}: ${JSON.stringify(seen)}`);
  assert.equal(seen[other]?.playing, false, `tab ${other}: ${JSON.stringify(seen)}`);
  const linesFrom = app.stderr.join('').length;
  const held = seen[other].currentTime;
  const moving = seen[tab].currentTime;
  await sleep(1200);
  seen = await latestStatuses(since);
  assert.equal(seen[other].currentTime, held, 'the tab left stands still');
  assert.ok(seen[tab].currentTime > moving + 0.3, `the chosen tab plays on: ${moving} → ${seen[tab].currentTime}`);

  // The players' own state lines: one plays and is shown, the other is paused and hidden.
  await waitUntil(() => stateLines(linesFrom).length >= 4, 20000, 'two state lines of each player');
  const kinds = [...new Set(stateLines(linesFrom))].sort();
  assert.deepEqual(kinds, ['playing=false hidden=true', 'playing=true hidden=false'], kinds.join(', '));

  // The picture under the page is the chosen tab's.
  let last;
  await waitUntil(async () => { last = await videoColour(); return colour(last); }, 20000,
    `the picture of ${name} (last ${last})`);
}

test('fast switches between two playing tabs end with only the chosen tab playing and drawing', async () => {
  await openByDrop(red, 1);
  await openByDrop(blue, 2);
  const [a, b] = await tabCentres();
  await fastClicks([a]);
  await expectOnlyPlaying(1, 2, 'hap_red_320x240_120s.mov', isRed);

  // A→B→A… ten times ends on A; nine more from there end on B.
  await fastClicks([b, a, b, a, b, a, b, a, b, a]);
  await expectOnlyPlaying(1, 2, 'hap_red_320x240_120s.mov', isRed);
  await fastClicks([b, a, b, a, b, a, b, a, b]);
  await expectOnlyPlaying(2, 1, 'hap_blue_320x240_120s.mov', isBlue);
});

// Runs these steps in the page one after another, `gapMs` apart, the first in 500 ms, and
// answers at once: 'space' is the Space key, a number clicks that tab's label. The page runs
// in its own process, so the steps go on while the application's process is stopped.
async function stepsInPage(steps, gapMs) {
  await app.driver.executeScript(`
    const [steps, gap] = arguments;
    steps.forEach((step, i) => setTimeout(() => {
      if (step === 'space') {
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true }));
      } else {
        document.querySelectorAll('.tab-item-select')[step - 1].click();
      }
    }, 500 + i * gap));
  `, steps, gapMs);
}

// Stops the application's process (every thread of it: the page's commands wait to be taken)
// for `ms`, then lets it run on.
async function stallApp(ms) {
  assert.ok(app.pids.length > 0, 'the application process is known');
  for (const pid of app.pids) process.kill(pid, 'SIGSTOP');
  try {
    await sleep(ms);
  } finally {
    for (const pid of app.pids) process.kill(pid, 'SIGCONT');
  }
}

const playLabel = () => app.driver.executeScript(
  "return document.querySelector('.primary-control')?.getAttribute('aria-label') ?? null");

test('Space and fast switches, each followed at once by a 3 s stall of the application, end with only the chosen tab playing and drawing', async () => {
  const names = { 1: 'hap_red_320x240_120s.mov', 2: 'hap_blue_320x240_120s.mov' };
  const colours = { 1: isRed, 2: isBlue };
  // The first test ended on tab 2. Each round pauses the active tab (the application running),
  // then in the page: Space, which plays it, and at once switches away from it, all while the
  // application stands still for 3 s.
  const rounds = [
    { steps: ['space', 1], chosen: 1 },
    { steps: ['space', 2, 1, 2], chosen: 2 },
    { steps: ['space', 1, 2, 1], chosen: 1 },
    { steps: ['space', 2], chosen: 2 },
    { steps: ['space', 1], chosen: 1 },
    { steps: ['space', 2, 1, 2], chosen: 2 },
  ];
  for (const { steps, chosen } of rounds) {
    await stepsInPage(['space'], 0);
    await waitUntil(async () => (await playLabel()) === 'Play', 15000, 'Space to pause the active tab');
    await sleep(500);
    await stepsInPage(steps, 150);
    await stallApp(3000);
    await expectOnlyPlaying(chosen, 3 - chosen, names[chosen], colours[chosen]);
  }
});
