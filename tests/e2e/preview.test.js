// Preview proxies and the local-file scheme in the real window: a directly playable source is
// granted and plays in a <video> element of the page, a quick clip plays from the temporary
// folder, byte ranges let the media loader seek, and nothing outside the scope is served.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startApp, fixture } from './harness.js';

// The URL form the page uses (ui/src/bridge/localFileUrl.js): the shell's base for local files,
// then the whole path encoded as one piece.
let base;
const localFileUrl = (p) => `${base}${encodeURIComponent(p)}`;

let app;
let temp;     // the application's temporary folder (TMPDIR), which the scope allows
let outside;  // a folder outside the scope
let source;   // an H.264 yuv420p MP4 with sound, under a name with spaces, accents, "#" and "?"
// This user's own folder in the temporary folder, where the proxies go.
const proxies = () => path.join(temp, `kelvoro-previews-${process.getuid()}`);

before(async () => {
  temp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-temp-'));
  outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-outside-'));
  fs.mkdirSync(path.join(outside, 'My Clips é'));
  source = path.join(outside, 'My Clips é', 'café #1? déjà vu.mp4');
  fs.copyFileSync(fixture('h264_320x240_2s_sound.mp4'), source);
  app = await startApp({ env: { TMPDIR: temp } });
  base = await app.driver.executeScript('return window.kelvoroLocalFileBase');
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/);
});
after(async () => {
  if (app) await app.stop();
  const left = fs.existsSync(proxies()) ? fs.readdirSync(proxies()).filter((n) => /^kelvoro-preview-[A-Za-z0-9]{6}\.mp4$/.test(n)) : [];
  fs.rmSync(temp, { recursive: true, force: true });
  fs.rmSync(outside, { recursive: true, force: true });
  assert.deepEqual(left, [], 'exit deletes every proxy file');
});

// Loads `url` into a fresh <video> element and reports what happened: whether metadata came,
// the error code if any, and the duration. With `play`, also plays and reports the time
// reached after `playMs`, and with `seekTo` seeks there first.
async function loadVideo(url, { play = false, seekTo = null, playMs = 1500 } = {}) {
  return app.driver.executeAsyncScript(`
    const [url, play, seekTo, playMs, done] = arguments;
    document.querySelectorAll('video.kelvoro-e2e').forEach((v) => { v.pause(); v.remove(); });
    const v = document.createElement('video');
    v.className = 'kelvoro-e2e';
    v.muted = true;
    v.preload = 'auto';
    document.body.appendChild(v);
    const report = (extra) => done(Object.assign({
      error: v.error ? v.error.code : null,
      duration: v.duration,
      currentTime: v.currentTime,
      seekable: v.seekable.length ? [v.seekable.start(0), v.seekable.end(v.seekable.length - 1)] : null,
    }, extra));
    const timer = setTimeout(() => report({ timedOut: true }), 20000);
    v.addEventListener('error', () => { clearTimeout(timer); report({}); });
    v.addEventListener('loadedmetadata', async () => {
      if (!play) { clearTimeout(timer); report({}); return; }
      try {
        if (seekTo !== null) {
          await new Promise((resolve) => { v.addEventListener('seeked', resolve, { once: true }); v.currentTime = seekTo; });
        }
        const from = v.currentTime;
        await v.play();
        await new Promise((r) => setTimeout(r, playMs));
        clearTimeout(timer);
        report({ from, reached: v.currentTime });
      } catch (e) {
        clearTimeout(timer);
        report({ playError: String(e) });
      }
    });
    v.src = url;
  `, url, play, seekTo, playMs);
}

test('a granted source plays in the page, also after a seek served by byte ranges', async () => {
  const generation = (await app.invoke('start_preview_session', { tabId: 1 })).ok;
  assert.equal(generation, 1);
  const refused = await loadVideo(localFileUrl(source));
  assert.notEqual(refused.error, null, 'not served before it is granted');

  const start = await app.invoke('generate_preview_proxy', { tabId: 1, path: source, generation });
  assert.deepEqual(start.ok, { mode: 'direct', path: source, quickClipSecs: 0 });

  const played = await loadVideo(localFileUrl(source), { play: true, playMs: 800 });
  assert.equal(played.error, null, JSON.stringify(played));
  assert.ok(Math.abs(played.duration - 2) < 0.1, `duration ${played.duration}`);
  assert.ok(played.reached > played.from + 0.2, `currentTime advances: ${JSON.stringify(played)}`);
  // The loader only offers seeking over a resource whose server answers ranges with 206.
  assert.ok(played.seekable && played.seekable[1] > 1.9, `seekable ${JSON.stringify(played.seekable)}`);

  const sought = await loadVideo(localFileUrl(source), { play: true, seekTo: 1.2, playMs: 400 });
  assert.equal(sought.error, null, JSON.stringify(sought));
  assert.ok(sought.from >= 1.1, `seek lands: ${JSON.stringify(sought)}`);
  assert.ok(sought.reached > sought.from, `plays on from the seek: ${JSON.stringify(sought)}`);
});

test('a quick clip from the temporary folder plays for 3 s; a withdrawn grant is never served again', async () => {
  const generation = (await app.invoke('start_preview_session', { tabId: 1 })).ok;
  assert.equal(generation, 2);
  const withdrawn = await loadVideo(localFileUrl(source));
  assert.notEqual(withdrawn.error, null, 'the old grant is gone');

  const start = await app.invoke('generate_preview_proxy', { tabId: 1, path: fixture('hap_red_320x240_3s_sound.mov'), generation });
  assert.ok(start.ok, JSON.stringify(start.err));
  assert.equal(start.ok.mode, 'quickClip');
  assert.equal(start.ok.quickClipSecs, 3);
  assert.equal(fs.realpathSync(path.dirname(start.ok.path)), fs.realpathSync(proxies()));
  const clip = await loadVideo(localFileUrl(start.ok.path), { play: true, playMs: 800 });
  assert.equal(clip.error, null, JSON.stringify(clip));
  assert.ok(Math.abs(clip.duration - 3) < 0.1, `duration ${clip.duration}`);
  assert.ok(clip.reached > clip.from + 0.2, JSON.stringify(clip));

  // The H.264 source, forbidden since its grant was withdrawn, now gets a quick clip as well.
  const again = await app.invoke('generate_preview_proxy', { tabId: 1, path: source, generation });
  assert.equal(again.ok.mode, 'quickClip');
  const full = await app.invoke('generate_full_preview_proxy', { tabId: 1, path: source, generation });
  assert.equal(typeof full.ok, 'string');
  assert.notEqual(full.ok, again.ok.path);
  assert.notEqual((await loadVideo(localFileUrl(source))).error, null, 'the full proxy grants nothing');

  // The next session deletes the kept clips.
  await app.invoke('start_preview_session', { tabId: 1 });
  for (const p of [start.ok.path, again.ok.path, full.ok]) assert.equal(fs.existsSync(p), false, p);
});

// One request straight to the shell's loopback server, as the media loader makes them.
function request(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('byte ranges are answered 206 with exactly the bytes asked for', async () => {
  const generation = (await app.invoke('start_preview_session', { tabId: 2 })).ok;
  const granted = path.join(outside, 'My Clips é', 'range #2.mp4');
  fs.copyFileSync(fixture('h264_320x240_2s_sound.mp4'), granted);
  assert.equal((await app.invoke('generate_preview_proxy', { tabId: 2, path: granted, generation })).ok.mode, 'direct');
  const bytes = fs.readFileSync(granted);
  const url = localFileUrl(granted);

  const whole = await request(url);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['accept-ranges'], 'bytes');
  assert.equal(whole.headers['content-type'], 'video/mp4');
  assert.ok(whole.body.equals(bytes));
  const cases = [
    ['bytes=100-199', 100, 199],
    ['bytes=70000-', 70000, bytes.length - 1],  // crosses the server's 64 KiB pieces
    ['bytes=-10', bytes.length - 10, bytes.length - 1],
  ];
  for (const [range, first, last] of cases) {
    const part = await request(url, { Range: range });
    assert.equal(part.status, 206, range);
    assert.equal(part.headers['content-range'], `bytes ${first}-${last}/${bytes.length}`, range);
    assert.equal(Number(part.headers['content-length']), last - first + 1, range);
    assert.ok(part.body.equals(bytes.subarray(first, last + 1)), range);
  }
  const past = await request(url, { Range: `bytes=${bytes.length}-` });
  assert.equal(past.status, 416);
  assert.equal(past.headers['content-range'], `bytes */${bytes.length}`);

  // The address must be the one the server was given to the page under.
  const { port } = new URL(base);
  assert.equal((await request(url, { Host: `localhost:${port}` })).status, 403);
  await app.invoke('close_tab', { tabId: 2 });
  assert.equal((await request(url)).status, 403, 'a closed tab\'s grant is withdrawn');
});

test('paths outside the scope are refused, however they are spelled', async () => {
  const secret = path.join(outside, 'secret.mp4');
  fs.copyFileSync(fixture('h264_64x48.mp4'), secret);
  fs.symlinkSync(secret, path.join(temp, 'link-out.mp4'));
  const inside = path.join(temp, 'inside é #.mp4');
  fs.copyFileSync(fixture('h264_64x48.mp4'), inside);
  const refusedUrls = [
    localFileUrl(secret),
    localFileUrl(`${temp}/../${path.basename(outside)}/secret.mp4`),
    localFileUrl(path.join(temp, 'link-out.mp4')),
    `${base}${secret.split('/').map(encodeURIComponent).join('/').replace(/^\//, '')}`,
    `${base}%2Fetc%2Fpasswd`,
    `${base.replace(/[0-9a-f]{64}/, '0'.repeat(64))}${encodeURIComponent(inside)}`,  // a wrong token
  ];
  for (const url of refusedUrls) {
    const r = await loadVideo(url);
    assert.notEqual(r.error, null, `${url} must be refused: ${JSON.stringify(r)}`);
    const direct = await request(url, { Range: 'bytes=0-' });
    // 403 from the scope; the HTTP layer itself already answers 400 to an encoded "..".
    assert.ok([400, 403].includes(direct.status), `${url}: ${direct.status}`);
    assert.ok(!direct.body.includes(Buffer.from('ftyp')), 'nothing of the file is sent');
  }
  // The same kind of file inside the scope loads.
  const ok = await loadVideo(localFileUrl(inside));
  assert.equal(ok.error, null, JSON.stringify(ok));
  assert.ok(ok.duration > 0.9);
});
