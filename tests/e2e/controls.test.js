// The playback controls in the real window, used as a person uses them: a generated clip
// opened from the empty page, played, paused and sought with the mouse, the keyboard and the
// Space key; volume and mute heard on the sound server; the checkerboard behind a clip with
// alpha on the screen; the controls and the pointer hiding while the clip plays.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { By, Key } from 'selenium-webdriver';
import { startApp, waitUntil, fixture, screenshot, clickBarControl } from './harness.js';

let app;
let clip;
let alphaClip;
let origin;

before(async () => {
  clip = fixture('hap_320x240_10s_sound.mov');
  alphaClip = fixture('hap_alpha_half_clear_320x240_10s.mov');
  app = await startApp();
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
});
after(async () => { if (app) await app.stop(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (css) => app.driver.findElement(By.css(css));
const $$ = (css) => app.driver.findElements(By.css(css));
const classesOf = async (css) => (await (await $(css)).getAttribute('class')).split(' ');
const attr = async (css, name) => (await $(css)).getAttribute(name);
// The position the page shows (the seek bar follows the player's statuses).
const shownPosition = async () => Number(await app.driver.executeScript("return document.querySelector('.seek-range').value"));
const playLabel = () => attr('.primary-control', 'aria-label');

// Moves the real pointer over an element (WebDriver's pointer drives the web view's events).
async function pointAt(css, x = 0, y = 0) {
  await app.driver.actions().move({ origin: await $(css), x, y }).perform();
}

const clickControl = (css, x = 0) => clickBarControl(app.driver, css, x);

// Keys typed into a control that has the focus (as after a Tab to it).
async function typeInto(css, ...keys) {
  await app.driver.executeScript('document.querySelector(arguments[0]).focus()', css);
  await app.driver.actions().sendKeys(...keys).perform();
}

// Plays or pauses with the play button. Statuses that the player sent just before it took the
// change can still arrive, so the button must keep its state for a moment.
async function setPlaying(want) {
  const label = want ? 'Pause' : 'Play';
  for (let attempt = 0; attempt < 4; attempt += 1) {
    if ((await playLabel()) !== label) await clickControl('.primary-control');
    try {
      await waitUntil(async () => (await playLabel()) === label, 3000, `the play button to show ${label}`);
    } catch {
      continue; // the click came too late for the controls, which had hidden again
    }
    await sleep(400);
    if ((await playLabel()) === label) return;
  }
  throw new Error(`the play button does not stay at ${label}`);
}

async function openFromEmptyPage(path) {
  await app.answerNextDialog(path);
  await (await $('.empty-state .text-button')).click();
  await waitUntil(async () => (await $$('.control-bar')).length === 1, 20000, 'the control bar of the opened clip');
}

async function openInNewTab(path) {
  const before = (await $$('.tab-item-select')).length;
  await app.answerNextDialog(path);
  await (await $('.tab-new')).click();
  await waitUntil(async () => (await $$('.tab-item-select')).length === before + 1, 10000, 'the new tab');
  await waitUntil(async () => (await $$('.control-bar')).length === 1, 20000, 'the control bar of the new tab');
}

// The root-mean-square level of what the null sink plays during `ms` (signed 16-bit stereo).
function soundLevel(ms = 400) {
  const bytes = Math.round((48000 * 4 * ms) / 1000);
  const sink = process.env.KELVORO_PULSE_SINK || 'kelvoro_null';
  const raw = execFileSync('bash', ['-c',
    `parec -d ${sink}.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 | head -c ${bytes}`],
  { maxBuffer: bytes * 2, timeout: 10000 });
  let sum = 0;
  const samples = Math.floor(raw.length / 2);
  for (let i = 0; i < samples; i += 1) sum += raw.readInt16LE(i * 2) ** 2;
  return Math.sqrt(sum / Math.max(samples, 1));
}

test('the empty page offers a file; the opened clip shows its control bar in order', async () => {
  assert.equal(await (await $('.empty-state h1')).getAttribute('textContent'), 'kelvoro');
  await openFromEmptyPage(clip);
  const labels = await app.driver.executeScript(`
    const bar = document.querySelector('.control-bar');
    return [bar.getAttribute('aria-label'), ...Array.from(bar.querySelectorAll('input, button, .time-display'))
      .map((e) => e.getAttribute('aria-label'))];
  `);
  assert.deepEqual(labels, ['Playback controls', 'Playback position', 'Pause', 'Playback time', 'Mute', 'Volume',
    'Checkerboard', 'Export image sequence', 'Convert', 'Media info', 'Enter full screen']);
  assert.equal(await attr('.seek-range', 'max'), '10');
  assert.equal(await attr('.volume-range', 'value'), '0.8');
  await waitUntil(async () => (await shownPosition()) > 0.5, 10000, 'the position to move');
  const time = await app.driver.executeScript(
    "return Array.from(document.querySelectorAll('.time-display span')).map((s) => s.textContent)");
  assert.equal(time[1], '/');
  assert.equal(time[2], '0:10');
  // A clip without alpha: the checkerboard cannot be used.
  assert.equal(await attr('.control-bar [aria-label="Checkerboard"]', 'disabled'), 'true');
  assert.equal(await (await $('.media-title')).getAttribute('textContent'), 'hap_320x240_10s_sound.mov');
});

test('the play button pauses and plays the real player', async () => {
  await setPlaying(false);
  await sleep(400); // a status or two after the pause reached the player
  const paused = await shownPosition();
  await sleep(800);
  assert.equal(await shownPosition(), paused, 'the position stands still while paused');
  await setPlaying(true);
  await waitUntil(async () => (await shownPosition()) > paused + 0.3, 15000, 'playback to go on');
});

test('a click on the seek bar moves the real player there; the keyboard seeks step by step', async () => {
  await setPlaying(false);
  await typeInto('.seek-range', Key.HOME);
  await waitUntil(async () => (await shownPosition()) < 0.2, 15000, 'the start');
  await app.collect('native-player-status');
  const width = await app.driver.executeScript("return document.querySelector('.seek-range').offsetWidth");
  // About three quarters along the bar (offsets count from its centre).
  await clickControl('.seek-range', Math.round(width * 0.25));
  let target;
  await waitUntil(async () => { target = await shownPosition(); return target > 0.5; }, 15000, 'the click to move the bar');
  assert.ok(target > 6.5 && target < 8.5, `clicked at ${target}`);
  await waitUntil(async () => (await app.events('native-player-status')).some((s) => Math.abs(s.payload.currentTime - target) < 0.3),
    5000, 'the player to reach the clicked position');

  // Each key press is a seek of its own.
  await app.collect('native-player-status');
  await typeInto('.seek-range', Key.HOME);
  await waitUntil(async () => (await app.events('native-player-status')).some((s) => s.payload.currentTime < 0.2),
    5000, 'the player to go back to the start');
  await typeInto('.seek-range', Key.END);
  await waitUntil(async () => (await app.events('native-player-status')).some((s) => s.payload.currentTime > 9.8),
    5000, 'the player to go to the end');
  assert.ok((await shownPosition()) > 9.8);
});

test('the Space key plays and pauses the active tab', async () => {
  await typeInto('.seek-range', Key.HOME);
  await setPlaying(false);
  await app.driver.executeScript('document.activeElement.blur()');
  await app.driver.actions().sendKeys(Key.SPACE).perform();
  await waitUntil(async () => (await playLabel()) === 'Pause', 15000, 'Space to start playback');
  const from = await shownPosition();
  await waitUntil(async () => (await shownPosition()) > from + 0.3, 15000, 'playback to go on');
  await app.driver.actions().sendKeys(Key.SPACE).perform();
  await waitUntil(async () => (await playLabel()) === 'Play', 15000, 'Space to pause');
  // On the volume slider Space is the slider's own key: nothing plays.
  await typeInto('.volume-range', Key.SPACE);
  await sleep(500);
  assert.equal(await playLabel(), 'Play');
});

// The level of the tone near the start of the clip (played from there again, so that the
// clip's end never falls into a measurement); the loudest of a few short takes, so that a gap
// in a busy machine's sound does not count.
async function toneLevel() {
  await typeInto('.seek-range', Key.HOME);
  await sleep(700);
  return Math.max(soundLevel(250), soundLevel(250), soundLevel(250));
}

test('volume and mute reach the player: the sound server hears them', { skip: !process.env.PULSE_SERVER && 'no sound server' }, async () => {
  await setPlaying(true);
  const full = await toneLevel();
  assert.ok(full > 500, `the tone plays at volume 0.8 (level ${full})`);
  // The volume bar set to about 0.4 by a click at 40 % of its width.
  const width = await app.driver.executeScript("return document.querySelector('.volume-range').offsetWidth");
  await clickControl('.volume-range', Math.round(-width * 0.1));
  const volume = Number(await attr('.volume-range', 'value'));
  assert.ok(volume > 0.3 && volume < 0.5, `volume ${volume}`);
  const lower = await toneLevel();
  assert.ok(Math.abs(lower / full - volume / 0.8) < 0.15, `level ${lower} against ${full} for volume ${volume}`);
  await clickControl('.control-bar [aria-label="Mute"]');
  assert.equal(await attr('.volume-range', 'value'), '0');
  const muted = await toneLevel();
  assert.ok(muted < full * 0.02, `muted level ${muted}`);
  await clickControl('.control-bar [aria-label="Unmute"]');
  assert.equal(await attr('.volume-range', 'value'), String(volume));
  const back = await toneLevel();
  assert.ok(Math.abs(back / lower - 1) < 0.15, `the tone is back at the same volume after unmuting: ${back} against ${lower}`);
});

test('the controls and the pointer hide 2 s after the last pointer move while playing', async () => {
  await app.driver.executeScript(`
    const main = document.querySelector('main');
    window.__lastMove = 0;
    window.__hiddenAt = null;
    main.addEventListener('mousemove', () => { window.__lastMove = performance.now(); window.__hiddenAt = null; });
    new MutationObserver(() => {
      if (!main.classList.contains('controls-visible') && window.__hiddenAt === null) window.__hiddenAt = performance.now();
    }).observe(main, { attributes: true, attributeFilter: ['class'] });
  `);
  await typeInto('.seek-range', Key.HOME);
  await setPlaying(true);
  await pointAt('main', 0, -50);
  assert.ok((await classesOf('main')).includes('controls-visible'));
  assert.ok((await classesOf('.control-bar')).includes('visible'));
  await waitUntil(async () => !(await classesOf('main')).includes('controls-visible'), 10000, 'the controls to hide');
  const { lastMove, hiddenAt } = await app.driver.executeScript('return { lastMove: window.__lastMove, hiddenAt: window.__hiddenAt }');
  assert.ok(lastMove > 0, 'the pointer moved over the page');
  assert.ok(hiddenAt - lastMove >= 1990, `hidden ${Math.round(hiddenAt - lastMove)} ms after the last move`);
  assert.ok(!(await classesOf('.control-bar')).includes('visible'));
  assert.equal(await app.driver.executeScript("return getComputedStyle(document.querySelector('main')).cursor"), 'none');
  // The hidden bar follows the position only when its time text changes (ten statuses a
  // second would change it ten times)...
  await app.collect('native-player-status');
  const hiddenPosition = await shownPosition();
  const values = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    const seen = [];
    const timer = setInterval(() => seen.push(Number(document.querySelector('.seek-range').value)), 40);
    setTimeout(() => { clearInterval(timer); done(seen); }, 2500);
  `);
  const changes = values.filter((v, i) => i > 0 && v !== values[i - 1]).length;
  assert.ok((await classesOf('main')).includes('controls-visible') === false, 'still hidden');
  assert.ok(changes >= 1 && changes <= 4, `the hidden bar changed ${changes} times in 2.5 s: ${values}`);
  await pointAt('main', 10, -40);
  await waitUntil(async () => (await classesOf('main')).includes('controls-visible'), 15000, 'a move to show them');
  assert.notEqual(await app.driver.executeScript("return getComputedStyle(document.querySelector('main')).cursor"), 'none');
  // ...and shows the player's position again once it shows.
  const { shown, time, latest } = await app.driver.executeScript(`
    const statuses = window.__collected['native-player-status'];
    return { shown: Number(document.querySelector('.seek-range').value),
      time: document.querySelector('.time-display span').textContent,
      latest: statuses[statuses.length - 1].payload.currentTime };
  `);
  assert.ok(Math.abs(shown - latest) < 0.35, `the shown bar at ${shown}, the last status at ${latest}`);
  assert.ok(shown > hiddenPosition + 1, `the shown bar at ${shown}, hidden at ${hiddenPosition}`);
  assert.equal(time, `0:${String(Math.round(shown)).padStart(2, '0')}`);
  // Paused, they stay.
  await setPlaying(false);
  await sleep(2600);
  assert.ok((await classesOf('main')).includes('controls-visible'));
});

// Where the picture of a 4:3 clip lies in the player area, in screen pixels.
async function pictureRect() {
  const r = await app.driver.executeScript(`
    const r = document.querySelector('main').getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  `);
  const scale = Math.min(r.width / 320, r.height / 240);
  const width = 320 * scale;
  const height = 240 * scale;
  return { x: origin.x + r.x + (r.width - width) / 2, y: origin.y + r.y + (r.height - height) / 2, width, height };
}

// The colours along a row of the picture's transparent left half.
async function clearHalfColours() {
  const p = await pictureRect();
  const shot = screenshot('controls-checkerboard');
  const y = Math.round(p.y + p.height / 2);
  const colours = [];
  for (let x = Math.round(p.x + 8); x < p.x + p.width / 2 - 8; x += 2) colours.push(shot.at(x, y));
  return { colours, right: shot.at(Math.round(p.x + p.width * 0.75), y) };
}
const near = (c, [r, g, b]) => Math.abs(c[0] - r) < 12 && Math.abs(c[1] - g) < 12 && Math.abs(c[2] - b) < 12;
// The renderer's two squares as they reach the screen.
const LIGHT = [234, 234, 236];
const DARK = [196, 196, 200];

test('a clip with alpha shows the checkerboard through its transparent half, and the button turns it off', async () => {
  await openInNewTab(alphaClip);
  await waitUntil(async () => (await attr('.control-bar [aria-label="Checkerboard"]', 'disabled')) === null,
    10000, 'the checkerboard button to be available');
  assert.equal(await attr('.control-bar [aria-label="Checkerboard"]', 'aria-pressed'), 'true');
  // Pause so that the controls stay; the picture is still.
  await setPlaying(false);
  let seen;
  await waitUntil(async () => {
    seen = await clearHalfColours();
    return seen.colours.some((c) => near(c, LIGHT)) && seen.colours.some((c) => near(c, DARK));
  }, 10000, 'the checkerboard on the screen');
  assert.ok(seen.colours.every((c) => near(c, LIGHT) || near(c, DARK)), 'only checkerboard squares behind the clear half');
  assert.ok(seen.right[1] > 100 && seen.right[0] < 60, `the opaque half is green: ${seen.right}`);

  await clickControl('.control-bar [aria-label="Checkerboard"]');
  assert.equal(await attr('.control-bar [aria-label="Checkerboard"]', 'aria-pressed'), 'false');
  await waitUntil(async () => {
    seen = await clearHalfColours();
    return seen.colours.every((c) => !near(c, LIGHT) && !near(c, DARK));
  }, 10000, 'the checkerboard to go');

  // The first tab has no alpha: its button is unavailable; back here the choice is reset to on.
  await (await $$('.tab-item-select'))[0].click();
  await waitUntil(async () => (await attr('.control-bar [aria-label="Checkerboard"]', 'disabled')) === 'true', 15000, 'unavailable');
  await (await $$('.tab-item-select'))[1].click();
  await waitUntil(async () => (await attr('.control-bar [aria-label="Checkerboard"]', 'aria-pressed')) === 'true', 15000, 'reset to on');
});
