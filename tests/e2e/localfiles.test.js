// The loopback server for local files under load from others on the machine: idle connections
// are closed in time and the application keeps answering, the soft limit of open files is the
// hard one, a withdrawn grant forbids exactly the file it granted and ends its transfers, and a
// large file streams without the window's thread reading it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startApp, fixture } from './harness.js';

let app;
let pid;
let base;
let temp;     // the application's temporary folder (TMPDIR), which the scope allows
let outside;  // a folder outside the scope
const localFileUrl = (p) => `${base}${encodeURIComponent(p)}`;

// The soft and hard limits of open files of a process.
function openFileLimits(processId) {
  const line = fs.readFileSync(`/proc/${processId}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  return { soft, hard };
}

// Bytes read by one thread of a process (pread included).
function threadReadBytes(processId, threadId) {
  const io = fs.readFileSync(`/proc/${processId}/task/${threadId}/io`, 'utf8');
  return Number(io.match(/^rchar:\s*(\d+)/m)[1]);
}

before(async () => {
  // Started with a low soft limit, as a desktop session often starts programs.
  const { hard } = openFileLimits(process.pid);
  if (hard === 'unlimited' || Number(hard) > 1024) execFileSync('prlimit', ['--pid', String(process.pid), '--nofile=1024:']);
  temp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-temp-'));
  outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-outside-'));
  app = await startApp({ env: { TMPDIR: temp } });
  [pid] = app.pids;
  base = await app.driver.executeScript('return window.kelvoroLocalFileBase');
});
after(async () => {
  if (app) await app.stop();
  fs.rmSync(temp, { recursive: true, force: true });
  fs.rmSync(outside, { recursive: true, force: true });
});

// One request straight to the server; `onData` may pause the response. Settles with the status,
// the bytes received and whether the body was complete, or rejects after `timeoutMs`.
function request(url, { headers = {}, onData = null, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { req.destroy(); reject(new Error(`no end of ${url} in ${timeoutMs} ms`)); }, timeoutMs);
    const req = http.get(url, { headers, agent: false }, (res) => {
      const chunks = [];
      let received = 0;
      res.on('data', (c) => {
        received += c.length;
        if (chunks.length < 64) chunks.push(c);
        if (onData) onData(res, received);
      });
      let settled = false;
      const settle = () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve({ status: res.statusCode, received, complete: res.complete, head: Buffer.concat(chunks) });
      };
      res.on('end', settle);
      res.on('aborted', settle);
      res.on('error', settle);
      res.on('close', settle);
    });
    req.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// A directly playable clip granted to `tabId` in a new preview session; answers the session.
async function grant(tabId, file) {
  const generation = (await app.invoke('start_preview_session', { tabId })).ok;
  const start = await app.invoke('generate_preview_proxy', { tabId, path: file, generation });
  assert.equal(start.ok?.mode, 'direct', JSON.stringify(start));
  return generation;
}

function copyOutside(name) {
  const file = path.join(outside, name);
  fs.copyFileSync(fixture('h264_320x240_2s_sound.mp4'), file);
  return file;
}

test('the soft limit of open files is raised to the hard one at start', () => {
  const { soft, hard } = openFileLimits(pid);
  assert.equal(soft, hard);
});

test('idle connections are closed in time while probes, conversions and granted reads go on', async () => {
  const { port } = new URL(base);
  const clip = copyOutside('served.mp4');
  await grant(1, clip);
  const opened = Date.now();
  const idle = await Promise.all(Array.from({ length: 300 }, () => new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  })));
  const closedAt = idle.map((socket) => new Promise((resolve) => socket.on('close', () => resolve(Date.now()))));
  for (const socket of idle) socket.on('error', () => {});
  idle[0].write('GET /');  // half a head

  const probe = await app.invoke('probe_video', { path: clip });
  assert.ok(probe.ok, JSON.stringify(probe));
  const converted = await app.invoke('convert_video', {
    requestId: 1, srcPath: fixture('h264_64x48.mov'), destPath: path.join(outside, 'out.mov'), options: { format: 'hapQ', hapChunks: 4 },
  });
  assert.equal(converted.ok, null, JSON.stringify(converted));
  const bytes = fs.readFileSync(clip);
  const part = await request(localFileUrl(clip), { headers: { Range: 'bytes=100-199' } });
  assert.equal(part.status, 206);
  assert.ok(part.head.equals(bytes.subarray(100, 200)));

  // The server allows a request's head 10 s; the bound is generous for a loaded machine.
  const bound = 30000;
  const closed = await Promise.race([
    Promise.all(closedAt),
    new Promise((resolve) => setTimeout(() => resolve(null), bound)),
  ]);
  const open = idle.filter((s) => !s.destroyed).length;
  for (const socket of idle) socket.destroy();
  assert.ok(closed, `${open} of 300 idle connections still open after ${bound / 1000} s`);
  assert.ok(Math.max(...closed) - opened < bound);
});

test('a withdrawn grant forbids the file it granted, not where its link points now', async () => {
  const a = copyOutside('a.mp4');
  const b = copyOutside('b.mp4');
  const link = path.join(outside, 'link.mp4');
  fs.symlinkSync(a, link);
  await grant(2, link);
  assert.equal((await request(localFileUrl(a))).status, 200);
  fs.unlinkSync(link);
  fs.symlinkSync(b, link);
  await app.invoke('start_preview_session', { tabId: 2 });
  assert.equal((await request(localFileUrl(a))).status, 403, 'the granted file is withdrawn');

  // A second direct grant in one session withdraws the first.
  const c = copyOutside('c.mp4');
  const d = copyOutside('d.mp4');
  const generation = await grant(3, c);
  const second = await app.invoke('generate_preview_proxy', { tabId: 3, path: d, generation });
  assert.equal(second.ok?.mode, 'direct');
  assert.equal((await request(localFileUrl(c))).status, 403);
  assert.equal((await request(localFileUrl(d))).status, 200);
});

test('closing the tab ends the transfer of its granted file under way', async () => {
  // A playable clip padded to 512 MiB (sparse), far more than the sockets' buffers hold.
  const big = copyOutside('big.mp4');
  const size = 512 * 1024 * 1024;
  fs.truncateSync(big, size);
  await grant(4, big);
  let closing = null;
  const transfer = request(localFileUrl(big), {
    onData: (res, received) => {
      if (received < 64 * 1024 || closing) return;
      res.pause();
      closing = app.invoke('close_tab', { tabId: 4 }).then(() => res.resume());
    },
  });
  const result = await transfer;
  await closing;
  assert.equal(result.status, 200);
  assert.equal(result.complete, false, 'the body is cut short');
  assert.ok(result.received < size / 4, `${result.received} of ${size} bytes came`);
});

test('a 3 GB file streams while commands and events are answered, without the window\'s thread reading it', async () => {
  const huge = path.join(temp, 'huge.mp4');
  fs.writeFileSync(huge, 'head');
  fs.truncateSync(huge, 3 * 1024 * 1024 * 1024);
  const mainBefore = threadReadBytes(pid, pid);
  let streaming = true;
  let done = false;  // measured: the rest of the file is not waited for
  let streamed = 0;
  const transfer = request(localFileUrl(huge), {
    timeoutMs: 120000,
    onData: (res, received) => {
      streamed = received;
      if (done) res.destroy();
    },
  }).finally(() => { streaming = false; });

  await app.collect('ffmpeg-job-progress');
  const conversion = app.invoke('convert_video', {
    requestId: 2, srcPath: fixture('h264_64x48.mov'), destPath: path.join(outside, 'during.mov'), options: { format: 'hapQ', hapChunks: 4 },
  });
  // Commands go on for as long as a good part of the file takes to stream (bounded).
  const roundTrips = [];
  const deadline = Date.now() + 60000;
  while (streaming && (roundTrips.length < 20 || streamed < 256 * 1024 * 1024) && Date.now() < deadline) {
    const t0 = Date.now();
    const answer = await app.invoke('start_preview_session', { tabId: 50 });
    assert.ok(answer.ok >= 1);
    roundTrips.push(Date.now() - t0);
  }
  const converted = await conversion;
  assert.equal(converted.ok, null, JSON.stringify(converted));
  assert.ok((await app.events('ffmpeg-job-progress')).length >= 1, 'progress events reach the page');
  const duringStream = streamed;
  const mainRead = threadReadBytes(pid, pid) - mainBefore;
  done = true;
  const result = await transfer;
  assert.equal(result.status, 200);
  // Generous: a command's round trip through the page is a few milliseconds on an idle machine.
  assert.ok(roundTrips.length > 0 && Math.max(...roundTrips) < 3000, `round trips ${roundTrips} ms`);
  // The window's thread reads its own input meanwhile, never the file.
  const slack = 16 * 1024 * 1024;
  assert.ok(mainRead < duringStream / 4 + slack, `the main thread read ${mainRead} bytes while ${duringStream} were sent`);
});

test('the asset: scheme gives the same files under the same decisions', async () => {
  const icon = new URL('../../resources/icons/32x32.png', import.meta.url).pathname;
  const inside = path.join(temp, 'icon é #1.png');
  const secret = path.join(outside, 'icon.png');
  fs.copyFileSync(icon, inside);
  fs.copyFileSync(icon, secret);
  const load = (file) => app.driver.executeAsyncScript(`
    const [src, done] = arguments;
    const img = new Image();
    const timer = setTimeout(() => done('timed out'), 20000);
    img.onload = () => { clearTimeout(timer); done(img.naturalWidth); };
    img.onerror = () => { clearTimeout(timer); done('error'); };
    img.src = src;
  `, `asset://localhost/${encodeURIComponent(file)}`);
  assert.equal(await load(inside), 32);
  assert.equal(await load(secret), 'error');
});
