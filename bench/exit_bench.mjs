// Exit benchmark in the real window: the time from closing the window to the end of the process,
// for an application with no player (the reference), with two players, and during a conversion,
// each run a few times in the same run.
// Usage: node bench/exit_bench.mjs PLAYER_CLIP LONG_CLIP   (KELVORO_APP names the application)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, waitUntil } from '../tests/e2e/harness.js';
import { machine, median, selectedRows, stopChildrenOnExit } from './lib.mjs';

stopChildrenOnExit();

const RUNS = 3;
const [playerClip, longClip] = process.argv.slice(2);

const setups = {
  'no player': async () => {},
  // Each player draws its first frame before the next starts: a start takes the drawing, and a
  // player that loses it before its first draw sends no first-frame event.
  'two players': async (app) => {
    await app.collect('native-player-first-frame');
    const players = [[1, [20, 20, 320, 240]], [2, [360, 20, 320, 240]]];
    for (const [i, [tabId, rect]] of players.entries()) {
      const started = await app.invoke('start_native_player', { tabId, path: playerClip, rect });
      if (!started.ok) throw new Error(JSON.stringify(started.err));
      await waitUntil(async () => (await app.events('native-player-first-frame')).length > i, 20000,
        `the first frame of player ${tabId}`);
    }
  },
  'during a conversion': async (app, dir) => {
    await app.collect('ffmpeg-job-progress');
    await app.driver.executeScript(`window.kelvoroShell.invoke('convert_video', arguments[0]).catch(() => {});`,
      { requestId: 1, srcPath: longClip, destPath: path.join(dir, 'out.mov'), options: { format: 'hapQ', hapChunks: 4 } });
    await waitUntil(async () => (await app.events('ffmpeg-job-progress')).length > 0, 20000, 'conversion progress');
  },
};

async function exitMs(setup) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-exit-bench-'));
  try {
    const app = await startApp();
    try {
      await setup(app, dir);
    } catch (error) {
      await app.stop().catch(() => {});  // what is left is ended as the program exits
      throw error;
    }
    const t0 = process.hrtime.bigint();
    await app.stop();
    return Number(process.hrtime.bigint() - t0) / 1e6;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

console.log(`at the start: ${machine()}`);
const rows = ['no player', ...selectedRows(['two players', 'during a conversion'])];
const results = {};
for (const name of rows) {
  const setup = setups[name];
  const times = [];
  for (let i = 0; i < RUNS; i++) times.push(await exitMs(setup));
  results[name] = median(times);
  console.log(`${name}: exit ${results[name].toFixed(0)} ms (median of ${RUNS}: ${times.map((t) => t.toFixed(0)).join(', ')})`);
}
const reference = results['no player'];
let worst = 0;
for (const name of rows.slice(1)) {
  const ratio = results[name] / reference;
  worst = Math.max(worst, ratio);
  console.log(`${name}: ${ratio.toFixed(2)}x the exit without a player`);
}
console.log(`at the end: ${machine()}`);
console.log(`worst ratio: ${worst.toFixed(2)}`);
