// Tabs benchmark in the real window (800x600): what the idle window holds, and what each further
// tab adds. Idle: the main process's resident memory and threads with no tab open, and the
// resident memory of the web view's processes. Tabs: a fresh application opens the same 1080p
// clip again and again as a person does (the open dialog, answered through the automation
// hooks, from the empty page's button and then from the tab bar's "+"), each in its own tab; the
// page pauses and hides the tab it leaves, so with n tabs one plays and n - 1 are paused and
// hidden. For 1, 2, 4 and 8 tabs: the main process's resident memory, settled, and the memory
// added per further tab since the first. Each figure is set against its target (per paused
// hidden tab 40 MB; idle 100 MB and 24 threads); the last line is the worst ratio.
// Usage: node bench/tabs_bench.mjs HAPQ_CLIP H264_CLIP   (KELVORO_APP names the application;
// KELVORO_BENCH_ROWS picks rows: idle, hapq, h264)
import { startApp, waitUntil } from '../tests/e2e/harness.js';
import {
  commandName, loadAverage, machine, memoryAndThreads, processTree, pssMb, residentParts, selectedRows, sleep,
  stopChildrenOnExit,
} from './lib.mjs';

stopChildrenOnExit();

const TAB_COUNTS = [1, 2, 4, 8];
const SETTLE_MS = 3000;  // after a tab's first frame, before its memory is read
const TARGET = { perTabMb: 40, idleMb: 100, idleThreads: 24 };
const [hapqClip, h264Clip] = process.argv.slice(2);

// Resident and proportional memory of the web view's processes (the application's descendants).
function webViewMemory(pid) {
  const processes = processTree(pid).slice(1).map((p) => ({
    pid: p, name: commandName(p), rssMb: memoryAndThreads(p).rssMb, pssMb: pssMb(p),
  }));
  const sum = (key) => processes.reduce((s, p) => s + p[key], 0);
  return { processes, rssMb: sum('rssMb'), pssMb: sum('pssMb') };
}

async function idleWindow() {
  const app = await startApp();
  try {
    await sleep(SETTLE_MS);
    const pid = app.pids[0];
    return { main: memoryAndThreads(pid), mainPssMb: pssMb(pid), web: webViewMemory(pid) };
  } finally {
    await app.stop();
  }
}

const tabCount = (app) => app.driver.executeScript("return document.querySelectorAll('.tab-item-select').length");

// Opens the clip in a new tab through the open dialog, as a person does, and waits for its
// first frame.
async function openTab(app, clip, n) {
  await app.answerNextDialog(clip);
  const button = n === 1 ? '.empty-state .text-button' : '.tab-new';
  await (await app.driver.findElement({ css: button })).click();
  await waitUntil(async () => (await tabCount(app)) === n, 30000, `tab ${n}`);
  await waitUntil(async () => (await app.events('native-player-first-frame')).length >= n, 60000,
    `the first frame of tab ${n}`);
}

async function growingTabs(clip) {
  const app = await startApp();
  try {
    const pid = app.pids[0];
    await app.collect('native-player-first-frame');
    await sleep(SETTLE_MS);
    const empty = memoryAndThreads(pid);
    const rows = [];
    for (let n = 1; n <= TAB_COUNTS.at(-1); n++) {
      await openTab(app, clip, n);
      if (!TAB_COUNTS.includes(n)) continue;
      await sleep(SETTLE_MS);
      rows.push({ n, ...memoryAndThreads(pid), web: webViewMemory(pid), load: loadAverage().split(' ')[0] });
    }
    return { empty, rows };
  } finally {
    await app.stop();
  }
}

const mb = (x) => x.toFixed(0);
let worst = 0;
const ratio = (value, target) => { const r = value / target; worst = Math.max(worst, r); return r.toFixed(2); };

console.log(`at the start: ${machine()}`);
const rows = selectedRows(['idle', 'hapq', 'h264']);
if (rows.includes('idle')) {
  const idle = await idleWindow();
  console.log(`idle window (no tab): main process ${mb(idle.main.rssMb)} MB resident (anonymous/file/shared `
    + `${residentParts(idle.main)}; ${mb(idle.mainPssMb)} MB proportional), `
    + `${idle.main.threads} threads; against ${TARGET.idleMb} MB: ${ratio(idle.main.rssMb, TARGET.idleMb)}, `
    + `against ${TARGET.idleThreads} threads: ${ratio(idle.main.threads, TARGET.idleThreads)}`);
  console.log(`  the web view's processes: ${mb(idle.web.rssMb)} MB resident in all, ${mb(idle.web.pssMb)} MB proportional (`
    + `${idle.web.processes.map((p) => `${p.name} ${mb(p.rssMb)}/${mb(p.pssMb)}`).join(', ')})`);
}
for (const [kind, clip] of [['hapq', hapqClip], ['h264', h264Clip]]) {
  if (!rows.includes(kind)) continue;
  const { empty, rows: figures } = await growingTabs(clip);
  const first = figures[0];
  console.log(`${kind} 1080p tabs (${clip.split('/').at(-1)}), opened through the page; before the first: `
    + `${mb(empty.rssMb)} MB, ${empty.threads} threads`);
  console.log(['  tabs', 'main-MB', 'added-MB-per-tab', `per-tab/${TARGET.perTabMb}MB`, 'threads', 'web-view-MB',
    'load'].join('\t'));
  for (const r of figures) {
    const perTab = r.n === 1 ? null : (r.rssMb - first.rssMb) / (r.n - 1);
    console.log([`  ${r.n}`, mb(r.rssMb), perTab === null ? `(${mb(r.rssMb - empty.rssMb)} for the first)` : mb(perTab),
      perTab === null ? '-' : ratio(perTab, TARGET.perTabMb), r.threads, mb(r.web.rssMb), r.load].join('\t'));
  }
}
console.log(`at the end: ${machine()}`);
console.log(`worst ratio: ${worst.toFixed(2)}`);
