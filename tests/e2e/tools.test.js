// Probing, encoder availability and conversion through the real application's bridge.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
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
  // Key order as the page sees it (WebDriver's own transfer does not keep it).
  const keys = await app.driver.executeAsyncScript(`
    const [clip, done] = arguments;
    window.kelvoroShell.invoke('probe_video', { path: clip }).then((m) => done(Object.keys(m)), (e) => done(e));
  `, clip);
  assert.deepEqual(keys, ['codecName', 'container', 'width', 'height', 'fps', 'durationSecs',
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

test('a cancel sent before its job refuses that job', async () => {
  const src = fixture('h264_64x48.mp4');
  const cancel = await app.invoke('cancel_conversion', { requestId: 7 });
  assert.equal(cancel.ok, null);
  const dest = path.join(workDir, 'b.mov');
  const refused = await app.invoke('convert_video', { requestId: 7, srcPath: src, destPath: dest, options: ['hap', 4] });
  assert.equal(refused.err.code, 'conversionCancelled');
  assert.equal(fs.existsSync(dest), false);
  assert.deepEqual(fs.readdirSync(workDir), []);
});
