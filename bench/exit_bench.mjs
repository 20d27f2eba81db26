// Exit benchmark in the real window: the time from closing the window to the end of the process,
// for an application with no player (the reference), with two players, and during a conversion,
// each run a few times in the same run.
// Usage: node bench/exit_bench.mjs PLAYER_CLIP LONG_CLIP   (KELVORO_APP names the application)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, waitUntil } from '../tests/e2e/harness.js';

const RUNS = 3;
const [playerClip, longClip] = process.argv.slice(2);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const setups = {
  'no player': async () => {},
  'two players': async (app) => {
    await app.collect('native-player-first-frame');
    for (const [tabId, rect] of [[1, [20, 20, 320, 240]], [2, [360, 20, 320, 240]]]) {
      const started = await app.invoke('start_native_player', { tabId, path: playerClip, rect });
      if (!started.ok) throw new Error(JSON.stringify(started.err));
    }
    await waitUntil(async () => (await app.events('native-player-first-frame')).length >= 2, 20000, 'two first frames');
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
    await setup(app, dir);
    const t0 = process.hrtime.bigint();
    await app.stop();
    return Number(process.hrtime.bigint() - t0) / 1e6;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
const results = {};
for (const [name, setup] of Object.entries(setups)) {
  const times = [];
  for (let i = 0; i < RUNS; i++) times.push(await exitMs(setup));
  results[name] = median(times);
  console.log(`${name}: exit ${results[name].toFixed(0)} ms (median of ${RUNS}: ${times.map((t) => t.toFixed(0)).join(', ')})`);
}
const reference = results['no player'];
let worst = 0;
for (const name of ['two players', 'during a conversion']) {
  const ratio = results[name] / reference;
  worst = Math.max(worst, ratio);
  console.log(`${name}: ${ratio.toFixed(2)}x the exit without a player`);
}
console.log(`load average at end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
console.log(`worst ratio: ${worst.toFixed(2)}`);
