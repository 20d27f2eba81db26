// A conversion through the page's command bridge, with its progress events seen by the page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from './harness.js';

// The shared generated clip, made by the one fixture maker on first use.
function fixture(name) {
  const dir = process.env.KELVORO_FIXTURE_DIR;
  const target = path.join(dir, name);
  if (fs.existsSync(target)) return target;
  fs.mkdirSync(dir, { recursive: true });
  const temp = path.join(dir, `.tmp-${process.pid}-${name}`);
  execFileSync(process.env.KELVORO_MAKE_FIXTURE, [name, temp]);
  fs.renameSync(temp, target);
  return target;
}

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
  const answer = await app.invoke('convert_video', {
    requestId: 1,
    srcPath: fixture('h264_64x48.mov'),
    destPath: dest,
    options: { format: 'hapQ', hapChunks: 4 },
  });
  assert.deepEqual(answer, { ok: null });
  assert.deepEqual(fs.readdirSync(outDir), ['out.mov']);

  const progress = (await app.events('ffmpeg-job-progress')).map((e) => e.payload);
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
