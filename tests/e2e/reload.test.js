// The page loaded afresh while the application runs on (a reload forced through WebDriver, the
// page's web process killed): the old page's players, its running conversion and its partial
// output all go with it, and the new page starts empty and opens and plays a file as the first
// one did.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, waitUntil, fixture, threadNames, screenshot, isAlive } from './harness.js';

const isBlue = ([r, g, b]) => b > 180 && r < 80 && g < 80;

let app;
let outDir;
let red;
let blue;

before(async () => {
  red = fixture('hap_red_320x240_120s.mov');
  blue = fixture('hap_blue_320x240_120s.mov');
  fixture('h264_640x360_30s.mp4');
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-reload-'));
  app = await startApp();
});
after(async () => {
  if (app) await app.stop();
  if (outDir) fs.rmSync(outDir, { recursive: true, force: true });
});

// The running children of the application with this command name.
function childrenNamed(name) {
  const out = execFileSync('ps', ['-eo', 'pid=,ppid=,stat=,comm='], { encoding: 'utf8' });
  return out.split('\n').map((l) => l.trim().split(/\s+/)).filter((f) => f.length === 4)
    .filter(([, ppid, stat, comm]) => Number(ppid) === app.pids[0] && !stat.startsWith('Z') && comm === name)
    .map(([pid]) => Number(pid));
}
const playerThreads = () => threadNames(app.pids[0]).filter((n) => n.startsWith('native-playe'));
const count = (css) => app.driver.executeScript('return document.querySelectorAll(arguments[0]).length', css);
const mainClasses = async () => (await app.driver.executeScript("return document.querySelector('main').className")).split(' ');

async function openAndPlay(file) {
  await app.drop([file]);
  await waitUntil(async () => (await mainClasses()).includes('player-native'), 15000, 'the native player');
  await waitUntil(async () => (await count('.loading-state')) === 0, 15000, 'the loading overlay to go');
  assert.equal(await count('.error-state'), 0);
  assert.equal(playerThreads().length, 1, 'one player plays');
}

// A tab playing and a conversion writing its partial output, both started by the page.
async function playAndConvert() {
  await openAndPlay(red);
  await app.driver.executeScript(`
    window.kelvoroShell.invoke('convert_video', arguments[0]).catch(() => {});
  `, { requestId: 1, srcPath: fixture('h264_640x360_30s.mp4'), destPath: path.join(outDir, 'out.mov'), options: { format: 'proRes4444' } });
  const partial = () => fs.readdirSync(outDir).some((n) => n.endsWith('.part.mov') && fs.statSync(path.join(outDir, n)).size > 0);
  await waitUntil(() => childrenNamed('ffmpeg').length === 1 && partial(), 60000, 'ffmpeg to run and write');
}

async function waitForNewPage() {
  await waitUntil(async () => {
    try {
      return (await app.driver.executeScript('return document.readyState === "complete" && window.__oldPage !== true'))
        && (await count('.empty-state')) === 1;
    } catch { return false; }  // between the pages
  }, 30000, 'the new page');
}

async function assertOldPageWorkGone() {
  await waitUntil(() => playerThreads().length === 0, 15000, `the old player to stop (threads ${playerThreads()})`);
  await waitUntil(() => childrenNamed('ffmpeg').length === 0, 15000, 'the conversion to stop');
  await waitUntil(() => fs.readdirSync(outDir).length === 0, 15000, `the partial output to go (${fs.readdirSync(outDir)})`);
}

// Where the start screen's white title is drawn, on the screen.
let titlePoint;

// The start screen is drawn, with nothing of a video under it.
function startScreenDrawn() {
  const shot = screenshot('reload-start-screen');
  const dark = shot.at(titlePoint.x - 200, titlePoint.y).every((c) => c < 70);
  let title = false;
  for (let x = titlePoint.x - 80; x < titlePoint.x + 80; x += 1) title ||= shot.at(x, titlePoint.y).every((c) => c > 200);
  return dark && title;
}

// Nothing of the old page is left, and the new one opens a file and plays it.
async function assertFreshStart() {
  await assertOldPageWorkGone();
  assert.equal(await count('.tab-bar'), 0, 'the new page starts without tabs');
  const rect = await app.driver.manage().window().getRect();
  const title = await app.driver.executeScript(`
    const r = document.querySelector('.empty-state h1').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  `);
  titlePoint = { x: Math.max(rect.x, 0) + Math.round(title.x), y: Math.max(rect.y, 0) + Math.round(title.y) };
  await waitUntil(startScreenDrawn, 15000, 'the start screen');

  await openAndPlay(blue);
  const r = await app.driver.executeScript(`
    const r = document.querySelector('main').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height * 0.6 };
  `);
  let last;
  await waitUntil(() => {
    last = screenshot('reload-new-page').at(Math.max(rect.x, 0) + Math.round(r.x), Math.max(rect.y, 0) + Math.round(r.y));
    return isBlue(last);
  }, 15000, `the new tab's picture (last ${last})`);
  // The same number the old page's first tab had: the tab is new to the application too.
  assert.deepEqual(playerThreads(), ['native-player-1']);
  await app.driver.executeScript("document.querySelector('.tab-item-close').click()");
  await waitUntil(() => playerThreads().length === 0, 10000, 'the new tab to close');
}

test('a reload while a tab plays and a conversion runs leaves no player, no ffmpeg and no partial file', async () => {
  await playAndConvert();
  await app.driver.executeScript('window.__oldPage = true');
  // A player start still under way when the page goes: what it starts goes as well.
  await app.driver.executeScript(`
    window.kelvoroShell.invoke('start_native_player', arguments[0]).catch(() => {});
  `, { tabId: 7, path: red, rect: { x: 0, y: 0, width: 320, height: 240 } });
  await app.driver.navigate().refresh();
  await waitForNewPage();
  await assertFreshStart();
});

// WebDriver's session ends with the page's web process, so this case looks from outside only and
// comes last; the application is then ended by SIGTERM, its own orderly exit.
test('the page\'s web process killed while a tab plays and a conversion runs: nothing runs on, the start screen comes back', async () => {
  await playAndConvert();
  const [web] = childrenNamed('WebKitWebProces');
  assert.ok(web, 'the page has a web process of its own');
  process.kill(web, 'SIGKILL');
  await assertOldPageWorkGone();
  await waitUntil(() => childrenNamed('WebKitWebProces').length === 1, 15000, 'a new web process');
  await waitUntil(startScreenDrawn, 30000, 'the start screen of the new page');
  assert.ok(isAlive(app.pids[0]), 'the application runs on');
  process.kill(app.pids[0], 'SIGTERM');
  await app.stop();
  app = null;
});
