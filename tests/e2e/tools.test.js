// Probing, encoder availability and conversion through the real application's bridge.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, fixture } from './harness.js';

let app;
let workDir;
before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-'));
  app = await startApp();
});
after(async () => {
  if (app) await app.stop();
  fs.rmSync(workDir, { recursive: true, force: true });
});

test('probe_video answers the metadata of a HAP Alpha clip with its keys in order', async () => {
  const clip = fixture('hap_alpha_64x48.mov');
  const { ok } = await app.invoke('probe_video', { path: clip });
  assert.deepEqual(Object.keys(ok), ['codecName', 'container', 'width', 'height', 'fps', 'durationSecs',
    'fileSizeBytes', 'pixFmt', 'hasAlpha']);
  assert.equal(ok.codecName, 'hap');
  assert.equal(ok.pixFmt, 'rgba');
  assert.equal(ok.hasAlpha, true);
  assert.equal(ok.width, 64);
  const missing = await app.invoke('probe_video', { path: path.join(workDir, 'missing.mov') });
  assert.deepEqual(missing.err, { code: 'fileNotFound' });
});

test('check_encoders reports the three families', async () => {
  const { ok } = await app.invoke('check_encoders');
  assert.deepEqual(ok, { h264: true, proRes: true, hap: true });
});

test('a conversion reports progress, ends with one 1.0 before its answer, and a pending cancel refuses the next job', async () => {
  const src = fixture('h264_64x48.mp4');
  const dest = path.join(workDir, 'out.mov');
  await app.collect('ffmpeg-job-progress');
  const answer = await app.driver.executeAsyncScript(`
    const [src, dest, done] = arguments;
    window.kelvoroShell.invoke('convert_video', { requestId: 1, srcPath: src, destPath: dest, options: { format: 'hapQ', hapChunks: 4 } })
      .then((ok) => done({ ok, t: performance.now() }), (err) => done({ err }));
  `, src, dest);
  assert.equal(answer.ok, null);
  const events = await app.events('ffmpeg-job-progress');
  assert.ok(events.length >= 1);
  const ones = events.filter((e) => e.payload.progress === 1);
  assert.equal(ones.length, 1);
  assert.equal(events[events.length - 1].payload.progress, 1);
  assert.ok(events.slice(0, -1).every((e) => e.payload.progress <= 0.99));
  assert.ok(events[events.length - 1].t <= answer.t, 'the last progress event reaches the page before the answer');
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'quiet', '-print_format', 'json', '-show_streams', dest], { encoding: 'utf8' }));
  assert.equal(probe.streams[0].codec_name, 'hap');
  assert.deepEqual(fs.readdirSync(workDir).filter((n) => n.startsWith('.')), []);

  const cancel = await app.invoke('cancel_conversion', { requestId: 7 });
  assert.equal(cancel.ok, null);
  const refused = await app.invoke('convert_video', { requestId: 7, srcPath: src, destPath: path.join(workDir, 'b.mov'), options: ['hap', 4] });
  assert.equal(refused.err.code, 'conversionCancelled');
  assert.equal(fs.existsSync(path.join(workDir, 'b.mov')), false);
});
