// A conversion through the page's command bridge, with its progress events seen by the page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, fixture, isAlive } from './harness.js';

let app;
let outDir;
before(async () => {
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-convert-'));
  app = await startApp();
});
after(async () => {
  if (app) await app.stop();
  fs.rmSync(outDir, { recursive: true, force: true });
});

test('convert_video answers once the file is in place, after rising progress events ending at 1.0', async () => {
  const dest = path.join(outDir, 'out.mov');
  await app.collect('ffmpeg-job-progress');
  const answer = await app.driver.executeAsyncScript(`
    const [args, done] = arguments;
    window.kelvoroShell.invoke('convert_video', args)
      .then((ok) => done({ ok, t: performance.now() }), (err) => done({ err }));
  `, { requestId: 1, srcPath: fixture('h264_64x48.mov'), destPath: dest, options: { format: 'hapQ', hapChunks: 4 } });
  assert.equal(answer.ok, null);
  assert.deepEqual(fs.readdirSync(outDir), ['out.mov']);

  const events = await app.events('ffmpeg-job-progress');
  assert.ok(events.at(-1).t <= answer.t, 'the last progress event reaches the page before the answer');
  const progress = events.map((e) => e.payload);
  assert.ok(progress.length >= 2, `progress events: ${JSON.stringify(progress)}`);
  for (const p of progress) assert.deepEqual(Object.keys(p).sort(), ['progress', 'speed']);
  const last = progress.at(-1);
  assert.equal(last.progress, 1);
  const running = progress.slice(0, -1).map((p) => p.progress);
  running.forEach((p, i) => {
    assert.ok(p >= 0 && p <= 0.99, `report ${i}: ${p}`);
    if (i > 0) assert.ok(p >= running[i - 1], `report ${i} fell back`);
  });
});

test('quitting during a conversion ends the process promptly', async () => {
  const dest = path.join(outDir, 'long.mov');
  await app.collect('ffmpeg-job-progress');
  await app.driver.executeScript(`
    window.kelvoroShell.invoke('convert_video', arguments[0]).catch(() => {});
  `, { requestId: 2, srcPath: fixture('h264_640x360_30s.mp4'), destPath: dest, options: { format: 'hapQ', hapChunks: 4 } });
  const deadline = Date.now() + 20000;
  while ((await app.events('ffmpeg-job-progress')).length === 0 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok((await app.events('ffmpeg-job-progress')).length > 0, 'the conversion runs');
  const pid = app.pids[0];
  const t0 = Date.now();
  await app.stop();
  const took = Date.now() - t0;
  app = null;
  assert.ok(!isAlive(pid));
  // Under a second on an idle machine (bench/run-exit measures it).
  assert.ok(took < 4500, `exit took ${took} ms`);
});
