// Playback benchmark in the real window: each clip plays once to its end in a fresh application
// with sound on the running PulseAudio sink. Per clip: frames uploaded and presented against the
// clip's frames; the time from start_native_player to "native-player-first-frame" against
// `ffmpeg -frames:v 1` on the same clip, with the steps in between (from the diagnostic lines as
// they arrive), and the same time with a cold shader cache (a machine's very first start); the gaps between status events as the page receives them; the application's CPU
// time per second of playback, its peak resident memory and its most threads (and both before the
// player starts, the window and page alone) against
// `ffmpeg -re` decoding the same clip in the same run. The last line is the worst of each ratio.
// Usage: node bench/playback_bench.mjs CLIP...   (KELVORO_APP names the application)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { startApp, waitUntil } from '../tests/e2e/harness.js';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime + stime
}

// Peak resident memory (MB) and thread count of a live process; zeros once it is gone.
function memoryAndThreads(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
    return { peakMb: field('VmHWM') / 1024, threads: field('Threads') };
  } catch {
    return { peakMb: 0, threads: 0 };
  }
}

// Samples a process every 100 ms until stop() is called; keeps the largest figures.
function sampler(pid) {
  const most = { peakMb: 0, threads: 0 };
  const take = () => {
    const now = memoryAndThreads(pid);
    most.peakMb = Math.max(most.peakMb, now.peakMb);
    most.threads = Math.max(most.threads, now.threads);
  };
  take();
  const timer = setInterval(take, 100);
  return { stop() { take(); clearInterval(timer); return most; } };
}

function clipFrames(clip) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_packets',
    '-show_entries', 'stream=nb_read_packets,r_frame_rate:format=duration', '-of', 'json', clip], { encoding: 'utf8' });
  const j = JSON.parse(out);
  return { frames: Number(j.streams[0].nb_read_packets), duration: Number(j.format.duration) };
}

// `ffmpeg -re` decoding the clip (video and sound) to nothing: CPU seconds per wall second (from
// /usr/bin/time), peak resident memory and most threads.
async function ffmpegReference(clip) {
  const t0 = process.hrtime.bigint();
  const child = spawn('/usr/bin/time', ['-f', '%U %S %M', 'ffmpeg', '-nostdin', '-loglevel', 'error', '-re', '-i', clip,
    '-f', 'null', '-'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d.toString(); });
  // The ffmpeg process is /usr/bin/time's child.
  let watched = null;
  const finder = setInterval(() => {
    if (watched) return;
    try {
      const kids = fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim();
      if (kids) watched = sampler(Number(kids.split(' ')[0]));
    } catch { /* not started yet, or gone */ }
  }, 20);
  await once(child, 'exit');
  clearInterval(finder);
  const most = watched ? watched.stop() : { peakMb: 0, threads: 0 };
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const [user, system, maxKb] = err.trim().split('\n').at(-1).split(' ').map(Number);
  return { cpuPerSecond: (user + system) / wall, peakMb: maxKb / 1024, threads: most.threads };
}

// Wall milliseconds of `ffmpeg -frames:v 1` on the clip: its own start-up, probe and first decode.
function ffmpegFirstFrameMs(clip) {
  const t0 = process.hrtime.bigint();
  spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', clip, '-frames:v', '1', '-f', 'null', '-']);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// The start-up steps, each the first diagnostic line that marks its end.
const STEPS = [
  ['probe', /native player: probe took/],
  ['view+GL', /native player: view creation took/],
  ['thread', /native player: pix_fmt=/],
  ['open', /spawning the session thread/],
  ['renderer', /native player: renderer built/],
  ['decoder', /decoder built/],
  ['sound', /audio output device:/],
  ['decoded', /first frame decoded/],
  ['presented', /first frame presented/],
  ['uploaded', /native player: first frame uploaded/],
  ['drawn', /native player: first frame drawn/],
];

// Milliseconds from t0 at which each step's line arrived.
function stepTimes(stderrTimed, t0) {
  return STEPS.map(([name, pattern]) => {
    const hit = stderrTimed.find((c) => c.t >= t0 && pattern.test(c.text));
    return [name, hit ? hit.t - t0 : NaN];
  });
}

// The software rasteriser compiles its shaders at a player's first draw and keeps them in Mesa's
// shader cache (under the user's cache folder), so only the very first start on a machine pays
// for the compilation. One cache serves every start of this run: a first pass over the clips
// fills it and gives the cold first-frame times, the timed pass then starts as a user does.
const shaderCache = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-bench-shaders-'));
process.on('exit', () => fs.rmSync(shaderCache, { recursive: true, force: true }));
const appEnv = { KELVORO_PLAYER_DEBUG: '1', STRANDEL_TRACE_STARTUP: '1', MESA_SHADER_CACHE_DIR: shaderCache };

// Starts the clip's player in `app`; its start time and the page's time of its first frame.
async function startUntilFirstFrame(app, clip) {
  const started = await app.driver.executeAsyncScript(`
    const [path, done] = arguments;
    const t0 = performance.now();
    window.kelvoroShell.invoke('start_native_player', { tabId: 1, path, rect: { x: 0, y: 0, width: 800, height: 450 } })
      .then((ok) => done({ t0, ok }), (err) => done({ t0, err }));
  `, clip);
  if (started.err) throw new Error(JSON.stringify(started.err));
  await waitUntil(async () => (await app.events('native-player-first-frame')).length > 0, 20000, 'the first frame');
  return { t0: started.t0, first: (await app.events('native-player-first-frame'))[0].t };
}

// The first frame of a start with the shader cache as it stands.
async function firstFrameOnly(clip) {
  const app = await startApp({ env: appEnv });
  try {
    await app.collect('native-player-first-frame');
    const { t0, first } = await startUntilFirstFrame(app, clip);
    return first - t0;
  } finally {
    await app.stop();
  }
}

async function playOnce(clip, duration) {
  const app = await startApp({ env: appEnv });
  try {
    await app.collect('native-player-status');
    await app.collect('native-player-first-frame');
    const pid = app.pids[0];
    const before = memoryAndThreads(pid);  // the window and its page, before any player
    const memory = sampler(pid);
    const nodeT0 = Date.now();
    const started = await startUntilFirstFrame(app, clip);
    const first = started.first;
    const cpu0 = cpuSeconds(pid);
    const wall0 = Date.now();
    // A clip that has not ended after three times its length counts as not ended.
    let ended = true;
    try {
      await waitUntil(async () => {
        const s = (await app.events('native-player-status')).at(-1);
        return s && s.payload.playing === false;
      }, duration * 3000, 'the end of the clip');
    } catch {
      ended = false;
    }
    const wall = (Date.now() - wall0) / 1000;
    const cpu = cpuSeconds(pid) - cpu0;
    await new Promise((r) => setTimeout(r, 1300));  // one more debug line with the final counts
    const most = memory.stop();
    const statuses = await app.events('native-player-status');
    const gaps = statuses.slice(1).map((s, i) => s.t - statuses[i].t);
    const lines = [...app.stderr.join('').matchAll(/native player: playing=\S+ t=\S+ uploads=(\d+) presents=(\d+)/g)];
    const last = lines.at(-1);
    return {
      ended,
      lastTime: statuses.at(-1).payload.currentTime,
      wall,
      firstFrameMs: first - started.t0,
      steps: stepTimes(app.stderrTimed, nodeT0),
      uploads: Number(last[1]),
      presents: Number(last[2]),
      gaps,
      cpuPerSecond: cpu / wall,
      peakMb: most.peakMb,
      threads: most.threads,
      beforeMb: before.peakMb,
      beforeThreads: before.threads,
    };
  } finally {
    await app.stop();
  }
}

const clips = process.argv.slice(2);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`load average at the start: ${load()} (${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores)`);
console.log(['clip', 'ended', 'wall-s', 'frames', 'uploaded', 'presented', 'presented/frames', 'first-frame-ms',
  'cold-cache-first-ms', 'ffmpeg-first-ms', 'first/ffmpeg', 'status-gap-min/med/max-ms', 'cpu-s/s', 'ffmpeg-re-cpu-s/s', 'cpu/ffmpeg',
  'peak-MB', 'before-start-MB', 'ffmpeg-re-peak-MB', 'peak/ffmpeg', 'threads', 'before-start-threads',
  'ffmpeg-re-threads', 'load'].join('\t'));
const worst = { presented: Infinity, first: 0, cpu: 0, peak: 0, peakMb: 0, threads: 0 };
const stepLines = [];
const coldFirst = new Map();
for (const clip of clips) coldFirst.set(clip, await firstFrameOnly(clip));
for (const clip of clips) {
  const { frames, duration } = clipFrames(clip);
  const r = await playOnce(clip, duration);
  const ref = await ffmpegReference(clip);
  const ffFirst = ffmpegFirstFrameMs(clip);
  const name = clip.split('/').at(-1);
  const ratios = {
    presented: r.presents / frames, first: r.firstFrameMs / ffFirst, cpu: r.cpuPerSecond / ref.cpuPerSecond,
    peak: r.peakMb / ref.peakMb,
  };
  console.log([
    name, r.ended ? 'yes' : `no (t=${r.lastTime.toFixed(1)})`, r.wall.toFixed(1), frames, r.uploads, r.presents,
    ratios.presented.toFixed(2), r.firstFrameMs.toFixed(0), coldFirst.get(clip).toFixed(0), ffFirst.toFixed(0),
    ratios.first.toFixed(2),
    `${Math.min(...r.gaps).toFixed(0)}/${median(r.gaps).toFixed(0)}/${Math.max(...r.gaps).toFixed(0)}`,
    r.cpuPerSecond.toFixed(2), ref.cpuPerSecond.toFixed(2), ratios.cpu.toFixed(2),
    r.peakMb.toFixed(0), r.beforeMb.toFixed(0), ref.peakMb.toFixed(0), ratios.peak.toFixed(2), r.threads,
    r.beforeThreads, ref.threads, load().split(' ')[0],
  ].join('\t'));
  stepLines.push(`${name}: ${r.steps.map(([step, ms]) => `${step} ${Number.isNaN(ms) ? '-' : ms}`).join(', ')}, ` +
    `first-frame event ${r.firstFrameMs.toFixed(0)}`);
  worst.presented = Math.min(worst.presented, ratios.presented);
  worst.first = Math.max(worst.first, ratios.first);
  worst.cpu = Math.max(worst.cpu, ratios.cpu);
  worst.peak = Math.max(worst.peak, ratios.peak);
  worst.peakMb = Math.max(worst.peakMb, r.peakMb);
  worst.threads = Math.max(worst.threads, r.threads);
}
console.log('first-frame steps, ms after start_native_player when each step\'s line arrived:');
for (const line of stepLines) console.log(`  ${line}`);
console.log(`load average at the end: ${load()}`);
console.log(`worst: presented/frames ${worst.presented.toFixed(2)} (target 1.00), first/ffmpeg ${worst.first.toFixed(2)} ` +
  `(target <= 1.0), cpu/ffmpeg ${worst.cpu.toFixed(2)}, peak/ffmpeg ${worst.peak.toFixed(2)} ` +
  `(application ${worst.peakMb.toFixed(0)} MB, ${worst.threads} threads; aim < 200 MB)`);
