// The native player in the real window: each tab's file plays in its own view under the
// transparent page, steered by the player commands, with status and first-frame events.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startApp, waitUntil, isAlive, fixture, threadNames, screenshot, hidePage } from './harness.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const isRed = ([r, g, b]) => r > 180 && g < 80 && b < 80;
// Red under white at half opacity: about (255, 128, 128).
const isVeiledRed = ([r, g, b]) => r > 230 && g > 100 && g < 160 && b > 100 && b < 160;
// The page's own dark background.
const isPageBackground = ([r, g, b]) => r < 12 && g < 12 && b < 12;

// A change to the page reaches the screen only once the page has drawn again, which a loaded
// machine was seen to delay by seconds: waits until the screen at (x, y) in the window passes.
async function screenShows(x, y, passes, what) {
  await waitUntil(() => passes(screenshot('player-wait').at(origin.x + x, origin.y + y)), 20000, what);
}

let app;
let clip;
let origin;  // the web view's top-left corner on the screen
const statuses = (all, tab) => all.filter((e) => e.payload.tabId === tab);

before(async () => {
  clip = fixture('hap_red_320x240_3s_sound.mov');
  app = await startApp({ env: { KELVORO_PLAYER_DEBUG: '1' } });
  // These tests steer the players through their commands alone; the page's own layers would
  // cover the pictures.
  await hidePage(app.driver);
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
  // No view lies at this point: once the page has drawn nothing, the window shows through.
  await screenShows(10, 10, (px) => !isPageBackground(px), 'the page to draw nothing');
  await app.collect('native-player-status');
  await app.collect('native-player-first-frame');
});
after(async () => { if (app) await app.stop(); });

const RECT1 = { x: 40, y: 300, width: 320, height: 240 };
const RECT2 = [540, 60, 200, 150];

// The page's clock now and the statuses of `tab` that reached the page, read together.
async function statusesSoFar(tab) {
  const [now, all] = await app.driver.executeScript(
    "return [performance.now(), (window.__collected || {})['native-player-status'] || []]");
  return { now, seen: statuses(all, tab) };
}

test('a started player answers its metadata, shows its first frame once and reports a rising time', async () => {
  // Every status of this player is sent after this instant (it has no player yet) and, once it
  // reached the page, before the reading below: sent at least 100 ms apart, no more of them can
  // have arrived than that time holds. Delivery through the busy main thread may delay or bunch
  // them, which only lowers the count; a player that reported every turn or every frame would
  // exceed it many times over.
  const since = await app.driver.executeScript('return performance.now()');
  const started = await app.invoke('start_native_player', { tabId: 1, path: clip, rect: RECT1 });
  assert.ok(started.ok, JSON.stringify(started.err));
  assert.equal(started.ok.codecName, 'hap');
  assert.equal(started.ok.width, 320);
  assert.equal(started.ok.hasAlpha, false);
  await waitUntil(async () => (await app.events('native-player-first-frame')).length > 0, 10000, 'the first frame');
  // A loaded machine may send fewer statuses before 0.8 s: wait for enough to judge the spacing.
  await waitUntil(async () => {
    const { seen } = await statusesSoFar(1);
    return seen.length >= 5 && seen.some((s) => s.payload.currentTime > 0.8);
  }, 10000, 'playback to pass 0.8 s with five statuses');
  assert.deepEqual((await app.events('native-player-first-frame')).map((e) => e.payload), [{ tabId: 1 }]);
  const { now, seen } = await statusesSoFar(1);
  const room = Math.floor((now - since) / 100) + 1;
  assert.ok(seen.length <= room, `${seen.length} statuses within ${Math.round(now - since)} ms`);
  assert.ok(seen.at(-1).payload.currentTime > seen[0].payload.currentTime);
  assert.equal(seen.at(-1).payload.duration, 3);
  assert.ok(threadNames(app.pids[0]).includes('native-player-1'));
});

test('the picture lies inside its rectangle under the transparent page', async () => {
  await screenShows(RECT1.x + 160, RECT1.y + 120, isRed, 'the picture on the screen');
  const shot = screenshot('player-red-rect');
  const inside = [[RECT1.x + 160, RECT1.y + 120], [RECT1.x + 10, RECT1.y + 10], [RECT1.x + 310, RECT1.y + 230]];
  for (const [x, y] of inside) assert.ok(isRed(shot.at(origin.x + x, origin.y + y)), `inside at ${x},${y}: ${shot.at(origin.x + x, origin.y + y)}`);
  const outside = [[RECT1.x - 15, RECT1.y + 120], [RECT1.x + 160, RECT1.y + 255], [RECT1.x + 340, RECT1.y + 120]];
  for (const [x, y] of outside) assert.ok(!isRed(shot.at(origin.x + x, origin.y + y)), `outside at ${x},${y}`);
});

async function latest(tab) {
  return statuses(await app.events('native-player-status'), tab).at(-1).payload;
}

test('a half-transparent page element stays blended over the playing video', async () => {
  // A white veil at half opacity over the left half of the picture; each new picture redraws the
  // page over the view, which must neither leave the veil out nor paint it twice.
  await app.driver.executeScript(`
    const veil = document.createElement('div');
    veil.id = 'test-veil';
    veil.style.cssText = 'position:fixed;left:${RECT1.x}px;top:${RECT1.y}px;width:${RECT1.width / 2}px;' +
      'height:${RECT1.height}px;background:rgba(255,255,255,0.5);z-index:99999;pointer-events:none';
    document.body.appendChild(veil);
  `);
  try {
    await screenShows(RECT1.x + 60, RECT1.y + 120, isVeiledRed, 'the veil on the screen');
    await app.invoke('seek_native_player', { tabId: 1, seconds: 0 });
    await app.invoke('set_native_player_playing', { tabId: 1, playing: true });
    await waitUntil(async () => { const s = await latest(1); return s.playing && s.currentTime > 1; }, 10000, 'playback past 1 s');
    const shot = screenshot('player-half-transparent');
    const veiled = shot.at(origin.x + RECT1.x + 60, origin.y + RECT1.y + 120);
    const bare = shot.at(origin.x + RECT1.x + 260, origin.y + RECT1.y + 120);
    assert.ok(isRed(bare), `beside the veil: ${bare}`);
    assert.ok(isVeiledRed(veiled), `under the veil: ${veiled}`);
  } finally {
    await app.driver.executeScript("document.getElementById('test-veil').remove()");
  }
});

test('pause holds the time, seek moves it, the end clears playing and a later play starts from 0', async () => {
  assert.ok((await app.invoke('set_native_player_playing', { tabId: 1, playing: false })).ok === null);
  await waitUntil(async () => (await latest(1)).playing === false, 5000, 'a paused status');
  await sleep(300);
  const held = (await latest(1)).currentTime;
  await sleep(600);
  assert.equal((await latest(1)).currentTime, held);

  assert.equal((await app.invoke('seek_native_player', { tabId: 1, seconds: 2.2 })).ok, null);
  await waitUntil(async () => Math.abs((await latest(1)).currentTime - 2.2) < 0.3, 5000, 'the seek');

  await app.invoke('set_native_player_playing', { tabId: 1, playing: true });
  await waitUntil(async () => { const s = await latest(1); return s.playing === false && s.currentTime === 3; },
    10000, 'the end of the media');
  await app.invoke('set_native_player_playing', { tabId: 1, playing: true });
  await waitUntil(async () => { const s = await latest(1); return s.playing === true && s.currentTime < 1.5; },
    10000, 'a restart from 0');
});

// The debug state lines of the player whose view has this physical size.
function presentsOf(size) {
  const text = app.stderr.join('');
  return [...text.matchAll(/native player: playing=\S+ t=\S+ uploads=(\d+) presents=(\d+) .* surface=\((\d+), (\d+)\)/g)]
    .filter((m) => `${m[3]}x${m[4]}` === size).map((m) => ({ uploads: Number(m[1]), presents: Number(m[2]) }));
}

test('a hidden second player stops drawing while its statuses go on, and stop removes its thread', async () => {
  const started = await app.invoke('start_native_player', { tabId: 2, path: clip, rect: RECT2 });
  assert.ok(started.ok, JSON.stringify(started.err));
  await waitUntil(async () => (await app.events('native-player-first-frame')).some((e) => e.payload.tabId === 2),
    10000, 'the second first frame');
  await app.invoke('set_native_player_visible', { tabId: 2, visible: false });
  await app.invoke('set_native_player_visible', { tabId: 1, visible: true });
  await sleep(1200);  // one debug line a second
  const before = presentsOf('200x150').at(-1);
  const count = statuses(await app.events('native-player-status'), 2).length;
  await sleep(2200);
  const later = presentsOf('200x150').at(-1);
  assert.equal(later.presents, before.presents, 'no draw while hidden');
  assert.ok(statuses(await app.events('native-player-status'), 2).length >= count + 10, 'statuses go on');
  const shot = screenshot('player-second-hidden');
  assert.ok(!isRed(shot.at(origin.x + RECT2[0] + 100, origin.y + RECT2[1] + 75)), 'the hidden view is not shown');

  assert.ok(threadNames(app.pids[0]).includes('native-player-2'));
  assert.equal((await app.invoke('stop_native_player', { tabId: 2 })).ok, null);
  assert.ok(!threadNames(app.pids[0]).includes('native-player-2'));
  const gone = await app.invoke('set_native_player_playing', { tabId: 2, playing: true });
  assert.equal(gone.err.detail, 'no native player session');
});

test('the window shrinks below a view\'s rectangle', async () => {
  const window = app.driver.manage().window();
  const before = await window.getRect();
  // The first player's view reaches 360 x 540 into the page.
  await window.setRect({ width: 300, height: 240 });
  await waitUntil(async () => { const r = await window.getRect(); return r.width < 360 && r.height < 540; },
    5000, 'the window to shrink');
  await window.setRect({ width: before.width, height: before.height });
  await waitUntil(async () => (await window.getRect()).width >= before.width - 1, 5000, 'the window to grow back');
});

function rssKb(pid) {
  const match = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return Number(match[1]);
}

test('a video wider than the renderer draws starts, says so once and never shows a first frame', async () => {
  const wide = fixture('hap_9000x16.mov');
  const before = rssKb(app.pids[0]);
  const started = await app.invoke('start_native_player', { tabId: 4, path: wide, rect: RECT2 });
  assert.ok(started.ok, JSON.stringify(started.err));
  assert.equal(started.ok.width, 9000);
  const line = 'native player load: the video is 9000x16 pixels, larger than the 8192x8192 this player can draw';
  await waitUntil(() => app.stderr.join('').includes(line), 10000, 'the refusal line');
  await sleep(1500);
  assert.equal(app.stderr.join('').split(line).length - 1, 1, 'written once');
  assert.ok(!(await app.events('native-player-first-frame')).some((e) => e.payload.tabId === 4), 'no first frame');
  assert.ok(rssKb(app.pids[0]) - before < 100 * 1024, `memory grew from ${before} kB to ${rssKb(app.pids[0])} kB`);
  assert.equal((await app.invoke('stop_native_player', { tabId: 4 })).ok, null);
});

test('quitting with two players ends the process promptly', async () => {
  const started = await app.invoke('start_native_player', { tabId: 3, path: clip, rect: RECT2 });
  assert.ok(started.ok, JSON.stringify(started.err));
  await waitUntil(async () => (await app.events('native-player-first-frame')).some((e) => e.payload.tabId === 3),
    10000, 'the third first frame');
  const pid = app.pids[0];
  // The exit ends with the process; what the harness does after it (the driver's own exit,
  // removing the data folder) is not the application's time.
  const t0 = Date.now();
  let endedAt;
  const watch = (async () => {
    while (isAlive(pid) && Date.now() - t0 < 30000) await sleep(10);
    endedAt = Date.now();
  })();
  await app.stop();
  await watch;
  const took = endedAt - t0;
  app = null;
  assert.ok(!isAlive(pid));
  // Under a second on an idle machine (bench/run-exit measures it); a player that waited out
  // its 5 s for the main thread would take far longer than this bound.
  assert.ok(took < 4500, `exit took ${took} ms`);
});
