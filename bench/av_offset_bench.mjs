// Picture against sound as a person meets them: each clip (66 s of black with a white flash and
// a beep starting together on every whole second) plays in the real window, its picture watched
// on the display and its sound on the null sink's monitor by bench/av_capture, both stamped with
// the monotonic clock (the sound by the sink's own timing). The offset of a second is when its
// flash appeared minus when its beep was played: positive when the sound leads the picture. Per
// clip, for the application (start_native_player in an 800x450 area, the page hidden) and for mpv
// (the reference, `--vo=gpu --gpu-context=x11egl --hwdec=no --ao=pulse`, 800x450 at the same
// place) in the same run: the offset at the first frame, after 1 s, after 1 min, and at the first
// flash after a Play from a pause (paused 0.15 s before the flash at 63 s, for a second), and the
// worst offset from the first second on. The last line is the application's worst offset after
// the first second over every clip, with mpv's beside it.
// Usage: node bench/av_offset_bench.mjs CAPTURE_PROGRAM CLIP...   (KELVORO_APP names the application)
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { hidePage, startApp, waitUntil } from '../tests/e2e/harness.js';
import { machine, stopChildrenOnExit } from './lib.mjs';

stopChildrenOnExit();

const [capture, ...clips] = process.argv.slice(2);
const AREA = { x: 0, y: 0, width: 800, height: 450 };
const PATCH = 8;  // the watched square, at the area's centre
const FLASHES = 66;  // one on every whole second of the clip, the first at 0
const PAUSE_AT = 63;  // the first flash after the Play
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowSeconds = () => Number(process.hrtime.bigint()) / 1e9;  // CLOCK_MONOTONIC, as av_capture

// Starts watching the display and the sink; `events` fills as changes are seen.
async function startCapture() {
  const child = spawn(capture, [String(AREA.x + AREA.width / 2 - PATCH / 2), String(AREA.y + AREA.height / 2 - PATCH / 2),
    String(PATCH)], { stdio: ['pipe', 'pipe', 'inherit'] });
  // dark: the patch's dark spells as [from, to] (the watch starts dark).
  const events = { picture: [], sound: [], changes: [], dark: [] };
  let ready = null;
  let darkFrom = null;
  const lines = readline.createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    const [what, state, t] = line.split(' ');
    if (what === 'ready') {
      ready = Number(state);
      darkFrom = ready;
      return;
    }
    events.changes.push(line);
    if (state === 'on') events[what].push(Number(t));
    if (what !== 'picture') return;
    if (state === 'off') darkFrom = Number(t);
    else if (darkFrom !== null) events.dark.push([darkFrom, Number(t)]);
  });
  await waitUntil(() => ready !== null || child.exitCode !== null, 10000, 'the capture to start');
  if (child.exitCode !== null) throw new Error('av_capture ended at its start');
  return {
    events,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

// Plays one clip to its end in `player` ({start, pause, play, stop}), pausing before the flash
// at PAUSE_AT; the onsets seen and when Play was asked.
async function watch(player) {
  let cap = null;
  let playAt = null;
  let startAt = null;
  try {
    await player.prepare();
    cap = await startCapture();
    startAt = nowSeconds();
    await player.start();
    await waitUntil(() => clipFlashes(cap.events).length >= PAUSE_AT, 150000, `the flash at ${PAUSE_AT - 1} s`);
    const lastFlash = clipFlashes(cap.events).at(-1);
    await sleep(Math.max(0, (lastFlash + 0.85 - nowSeconds()) * 1000));
    await player.pause();
    await sleep(1000);
    playAt = nowSeconds();
    await player.play();
    // The clip's end: its last flashes, or (when one was missed and the pause came a second
    // late) as many as there are.
    await waitUntil(() => cap.events.picture.filter((p) => p > playAt).length >= FLASHES - PAUSE_AT, 6000,
      'the last flashes').catch(() => {});
    await sleep(300);
  } finally {
    await player.stop();
    if (cap) await cap.stop();
  }
  const { picture, sound, dark, changes } = cap.events;
  return { picture, sound, dark, startAt, playAt, changes };
}

// The clip's flashes among the picture's onsets: from the one nearest the first beep (the sink
// plays nothing but the clip, while the window shows its own light background before the
// video, and a repaint or two of it until the view is made and cleared to black).
function clipFlashes({ picture, sound }) {
  if (sound.length === 0) return [];
  let first = -1;
  picture.forEach((p, i) => {
    if (Math.abs(p - sound[0]) < 0.6 && (first < 0 || Math.abs(p - sound[0]) < Math.abs(picture[first] - sound[0]))) first = i;
  });
  return first < 0 ? [] : picture.slice(first, first + FLASHES);
}

// The offset in ms of each flash against the beep nearest to it (within 0.5 s).
function offsets({ picture, sound }) {
  return clipFlashes({ picture, sound }).map((p) => {
    let best = null;
    for (const s of sound) if (Math.abs(p - s) < 0.5 && (best === null || Math.abs(p - s) < Math.abs(p - best))) best = s;
    return { at: p, ms: best === null ? NaN : (p - best) * 1000 };
  });
}

function summary(run) {
  const all = offsets(run);
  const afterPlay = all.find((o) => o.at > run.playAt);
  const later = all.slice(1).map((o) => o.ms).filter((ms) => !Number.isNaN(ms));
  const worst = later.reduce((w, ms) => (Math.abs(ms) > Math.abs(w) ? ms : w), 0);
  return {
    first: all[0]?.ms ?? NaN, second: all[1]?.ms ?? NaN, minute: all[60]?.ms ?? NaN, afterPlay: afterPlay?.ms ?? NaN,
    worst, flashes: all.length, matched: all.filter((o) => !Number.isNaN(o.ms)).length,
  };
}

function applicationPlayer(clip) {
  let app = null;
  const send = async (command, args) => {
    const r = await app.invoke(command, { tabId: 1, ...args });
    if (r.err) throw new Error(`${command}: ${JSON.stringify(r.err)}`);
  };
  return {
    async prepare() {
      // With KELVORO_BENCH_RAW the engine's timing lines are kept with the onsets.
      app = await startApp({ env: process.env.KELVORO_BENCH_RAW ? { STRANDEL_TRACE_STARTUP: '1', STRANDEL_SYNC_PROBE: '1' } : {} });
      await hidePage(app.driver);
    },
    start: () => send('start_native_player', { path: clip, rect: AREA }),
    pause: () => send('set_native_player_playing', { playing: false }),
    play: () => send('set_native_player_playing', { playing: true }),
    async stop() {
      if (!app) return;
      await app.stop();
      if (process.env.KELVORO_BENCH_RAW) {
        const lines = app.stderr.join('').split('\n').filter((l) => /pictures reach|sync-probe/.test(l));
        fs.appendFileSync(process.env.KELVORO_BENCH_RAW, `${lines.join('\n')}\n`);
      }
    },
  };
}

function mpvPlayer(clip, scratch) {
  const socket = path.join(scratch, 'mpv.sock');
  let child = null;
  let ipc = null;
  const set = async (paused) => {
    ipc.write(`${JSON.stringify({ command: ['set_property', 'pause', paused] })}\n`);
  };
  return {
    async prepare() {},
    async start() {
      fs.rmSync(socket, { force: true });
      child = spawn('mpv', ['--no-config', '--vo=gpu', '--gpu-context=x11egl', '--hwdec=no', '--ao=pulse',
        `--geometry=${AREA.width}x${AREA.height}+${AREA.x}+${AREA.y}`, '--no-border', '--osd-level=0',
        '--idle=no', '--keep-open=no', `--input-ipc-server=${socket}`, '--msg-level=all=error', '--', clip],
      { stdio: 'ignore', env: { ...process.env, XDG_CONFIG_HOME: scratch, XDG_CACHE_HOME: scratch } });
      await waitUntil(() => fs.existsSync(socket), 20000, 'mpv\'s control socket');
      ipc = net.connect(socket);
      await once(ipc, 'connect');
      ipc.on('data', () => {});
    },
    pause: () => set(true),
    play: () => set(false),
    async stop() {
      if (ipc) ipc.destroy();
      if (child && child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-av-offset-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
const fmt = (ms) => (Number.isNaN(ms) ? 'n/a' : `${ms >= 0 ? '+' : ''}${ms.toFixed(0)}`);

console.log(`at the start: ${machine()}`);
console.log('offset in ms: when a flash appeared in the window minus when its beep was played on the sink '
  + '(positive: the sound leads); after-play: the first flash after a Play from a pause');
console.log(['clip', 'player', 'first-frame', 'after-1s', 'after-1min', 'after-play', 'worst-after-1s',
  'flashes/matched'].join('\t'));
let worstApp = 0;
let worstMpv = 0;
for (const clip of clips) {
  const name = path.basename(clip, '.mov').replace(/^av_flash_/, '');
  for (const [player, make] of [['kelvoro', () => applicationPlayer(clip)], ['mpv', () => mpvPlayer(clip, scratch)]]) {
    const run = await watch(make());
    // KELVORO_BENCH_RAW=FILE keeps every onset seen, a JSON line per run.
    if (process.env.KELVORO_BENCH_RAW) fs.appendFileSync(process.env.KELVORO_BENCH_RAW, `${JSON.stringify({ name, player, ...run })}\n`);
    const s = summary(run);
    console.log([name, player, fmt(s.first), fmt(s.second), fmt(s.minute), fmt(s.afterPlay), fmt(s.worst),
      `${s.flashes}/${s.matched}`].join('\t'));
    if (player === 'kelvoro' && Math.abs(s.worst) > Math.abs(worstApp)) worstApp = s.worst;
    if (player === 'mpv' && Math.abs(s.worst) > Math.abs(worstMpv)) worstMpv = s.worst;
  }
}
console.log(`at the end: ${machine()}`);
console.log(`worst offset after the first second: ${fmt(worstApp)} ms (target within ±30), mpv ${fmt(worstMpv)} ms`);
