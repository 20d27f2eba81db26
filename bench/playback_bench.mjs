// Playback benchmark in the real window: each clip plays once to its end in a fresh application
// with sound on the running PulseAudio sink, started by commands through the page's bridge
// (start_native_player) in an 800x450 area of the 800x600 window, or with KELVORO_BENCH_OPEN=page
// through the page as a person opens it, and once in mpv (the reference
// player: Debian's mpv, `--vo=gpu --gpu-context=x11egl --hwdec=no`) in an 800x450 window on the
// same display and sink, in the same run. Per clip: the CPU of the whole application (every
// process it started: the main process and the web view's) per second of playback against
// mpv's; the main process's peak resident memory and its most threads against mpv's (with the
// peak's anonymous, file and shared parts, and what is resident as playback ends); frames
// presented against the clip's frames (and the player's failed acquisitions: draws refused while
// two pictures still waited for the window to show them; and mpv's dropped frames); the time from
// start_native_player to "native-player-first-frame" against `ffmpeg -frames:v 1` on the same
// clip, with the steps in between (from the diagnostic lines as they arrive), and the same time
// with a cold shader cache (a machine's very first start); the gaps between status events as
// the page receives them; how the window painted the video (from the view's diagnostic line:
// paints, those between two cycles of GTK's frame clock, pictures shown, paints that found more
// than one picture waiting, late frame-clock cycles, the time of the view's own paint and of the
// whole paint cycle, and how long a picture waited to be shown). The last line is the worst of each ratio over the 1080p clips; the
// 4K row shows how far llvmpipe's drawing limits playback. With KELVORO_BENCH_LOAD=N (see
// bench/lib.sh) both players run beside N busy processes; each row gives the load it ran under.
// Usage: node bench/playback_bench.mjs CLIP...   (KELVORO_APP names the application; clips are
// named bench_CODEC_1080pRATE.mov or bench_CODEC_2160pRATE.mov)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { startApp, waitUntil } from '../tests/e2e/harness.js';
import {
  cpuSeconds, loadSampler, machine, median, sampler, memoryAndThreads, residentParts, stopChildrenOnExit, treeCpuSeconds,
} from './lib.mjs';

stopChildrenOnExit();

function clipFrames(clip) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_packets',
    '-show_entries', 'stream=nb_read_packets,r_frame_rate:format=duration', '-of', 'json', clip], { encoding: 'utf8' });
  const j = JSON.parse(out);
  return { frames: Number(j.streams[0].nb_read_packets), duration: Number(j.format.duration) };
}

// mpv reports the start of playback (its first frame is ready) and, as it ends, the frames it
// dropped, through this script.
const MPV_SCRIPT = `
local dropped = {}
local function keep(name, value) if value then dropped[name] = value end end
mp.observe_property('frame-drop-count', 'number', keep)
mp.observe_property('decoder-frame-drop-count', 'number', keep)
local started = false
mp.register_event('playback-restart', function()
  if not started then started = true; print('bench-playing') end
end)
mp.register_event('shutdown', function()
  print(string.format('bench-dropped %d %d', dropped['frame-drop-count'] or 0, dropped['decoder-frame-drop-count'] or 0))
end)
`;

function mpvArguments(clip, scratch, extra = []) {
  const script = path.join(scratch, 'bench.lua');
  if (!fs.existsSync(script)) fs.writeFileSync(script, MPV_SCRIPT);
  return ['--no-config', '--vo=gpu', '--gpu-context=x11egl', '--hwdec=no', '--ao=pulse', '--geometry=800x450',
    '--force-window=no', '--idle=no', '--keep-open=no', `--script=${script}`, '--msg-level=all=error,bench=info',
    `--gpu-shader-cache-dir=${path.join(scratch, 'mpv-shaders')}`, ...extra, '--', clip];
}

// mpv playing the clip to its end: CPU seconds per second from its start of playback to its
// exit, peak resident memory (from /usr/bin/time), most threads, dropped frames. A first short
// run fills the shader caches, as the application's cold start does for its timed run.
async function mpvReference(clip, env, scratch) {
  const warm = spawn('mpv', mpvArguments(clip, scratch, ['--frames=10', '--ao=null']), { env, stdio: 'ignore', timeout: 60000 });
  await once(warm, 'exit');
  const child = spawn('/usr/bin/time', ['-f', 'bench-time %U %S %M', 'mpv', ...mpvArguments(clip, scratch)],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let playing = null;  // {cpu, t} at the start of playback
  let watched = null;
  let mpvPid = 0;
  const finder = setInterval(() => {
    if (watched) return;
    try {
      const kids = fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim();
      if (kids) { mpvPid = Number(kids.split(' ')[0]); watched = sampler(mpvPid); }
    } catch { /* not started yet, or gone */ }
  }, 20);
  const read = (d) => {
    output += d.toString();
    if (!playing && output.includes('bench-playing') && mpvPid) playing = { cpu: cpuSeconds(mpvPid), t: Date.now() };
  };
  child.stdout.on('data', read);
  child.stderr.on('data', read);
  const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
  await once(child, 'exit');
  clearTimeout(timer);
  clearInterval(finder);
  const most = watched ? watched.stop() : { peakMb: 0, threads: 0 };
  const timed = output.match(/bench-time (\S+) (\S+) (\d+)/);
  const dropped = output.match(/bench-dropped (\d+) (\d+)/);
  if (!timed || !playing) throw new Error(`mpv did not play ${clip}: ${output.trim().slice(-800)}`);
  const total = Number(timed[1]) + Number(timed[2]);
  const wall = (Date.now() - playing.t) / 1000;
  return {
    cpuPerSecond: (total - playing.cpu) / wall,
    peakMb: Number(timed[3]) / 1024,
    threads: most.threads,
    peakParts: most.atMost ? residentParts(most.atMost) : '-',
    dropped: dropped ? Number(dropped[1]) + Number(dropped[2]) : NaN,
  };
}

// Wall milliseconds of `ffmpeg -frames:v 1` on the clip: its own start-up, probe and first decode.
function ffmpegFirstFrameMs(clip) {
  const t0 = process.hrtime.bigint();
  spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', clip, '-frames:v', '1', '-f', 'null', '-']);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// The start-up steps, each the first diagnostic line that marks its end.
const STEPS = [
  ['probe', /native player: probe took/],
  ['gpu', /native player: the GPU work while probing took/],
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

// How the clip is opened: by the command, as the player's own figures have always been taken,
// or (KELVORO_BENCH_OPEN=page) as a person opens it, through the empty page's open button and
// the open dialog (answered by the automation hooks), so that the page shows the playing tab
// with its control bar and the web view's work while a video plays is counted too.
const OPEN_THROUGH_PAGE = process.env.KELVORO_BENCH_OPEN === 'page';

// Starts the clip's player in `app`; its start time and the page's time of its first frame.
async function startUntilFirstFrame(app, clip) {
  let t0;
  if (OPEN_THROUGH_PAGE) {
    await app.answerNextDialog(clip);
    t0 = await app.driver.executeScript('return performance.now()');
    await (await app.driver.findElement({ css: '.empty-state .text-button' })).click();
  } else {
    const started = await app.driver.executeAsyncScript(`
      const [path, done] = arguments;
      const t0 = performance.now();
      window.kelvoroShell.invoke('start_native_player', { tabId: 1, path, rect: { x: 0, y: 0, width: 800, height: 450 } })
        .then((ok) => done({ t0, ok }), (err) => done({ t0, err }));
    `, clip);
    if (started.err) throw new Error(JSON.stringify(started.err));
    t0 = started.t0;
  }
  await waitUntil(async () => (await app.events('native-player-first-frame')).length > 0, 60000, 'the first frame');
  return { t0, first: (await app.events('native-player-first-frame'))[0].t };
}

// The size of the page's player area (where the page puts the video), as "WxH".
async function playerArea(app) {
  return app.driver.executeScript(`
    const r = document.querySelector('main').getBoundingClientRect();
    return Math.round(r.width) + 'x' + Math.round(r.height);
  `);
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

// Waits in the page for the status that says the clip no longer plays: true once it came,
// false after `ms`. The page is not polled meanwhile: reading the statuses out through the
// driver ten times a second would cost the web view more CPU than the page's own work.
async function waitForEnd(app, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const ended = await app.driver.executeAsyncScript(`
      const [ms, done] = arguments;
      const ended = () => {
        const last = ((window.__collected || {})['native-player-status'] || []).at(-1);
        return !!last && last.payload.playing === false;
      };
      let finished = false;
      let unlisten = null;
      const finish = (value) => {
        if (finished) return;
        finished = true;
        clearTimeout(timer);
        if (unlisten) unlisten();
        done(value);
      };
      const timer = setTimeout(() => finish(false), ms);
      window.kelvoroShell.listen('native-player-status', (e) => { if (e.payload.playing === false) finish(true); })
        .then((remove) => {
          if (finished) remove();
          else unlisten = remove;
          if (ended()) finish(true);
        }, () => finish(false));
    `, Math.min(20000, Math.max(1, deadline - Date.now())));
    if (ended) return true;
  }
  return false;
}

// The application's CPU seconds: the whole tree it started, and its main process alone.
function appCpu(pid) {
  return { all: treeCpuSeconds(pid), main: cpuSeconds(pid) };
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
    const cpu0 = appCpu(pid);
    const area = OPEN_THROUGH_PAGE ? await playerArea(app) : '800x450';
    const wall0 = Date.now();
    const load = loadSampler();
    // A clip that has not ended after three times its length counts as not ended.
    const ended = await waitForEnd(app, duration * 3000);
    const wall = (Date.now() - wall0) / 1000;
    const cpu1 = appCpu(pid);
    const atEnd = memoryAndThreads(pid);  // against the peak: was the peak a passing moment?
    const loadWhilePlaying = load.stop();
    await new Promise((r) => setTimeout(r, 1300));  // one more debug line with the final counts
    const most = memory.stop();
    const statuses = await app.events('native-player-status');
    const gaps = statuses.slice(1).map((s, i) => s.t - statuses[i].t);
    const lines = [...app.stderr.join('').matchAll(
      /native player: playing=\S+ t=\S+ uploads=(\d+) presents=(\d+) acquire_err=(\d+)/g)];
    const last = lines.at(-1);
    const view = [...app.stderr.join('').matchAll(/native view: (.*)/g)].at(-1);
    return {
      view: view ? view[1] : '-',
      area,
      ended,
      lastTime: statuses.at(-1).payload.currentTime,
      wall,
      firstFrameMs: first - started.t0,
      steps: stepTimes(app.stderrTimed, nodeT0),
      uploads: Number(last[1]),
      presents: Number(last[2]),
      acquireFailures: Number(last[3]),
      gaps,
      cpuPerSecond: (cpu1.all - cpu0.all) / wall,
      mainCpuPerSecond: (cpu1.main - cpu0.main) / wall,
      peakMb: most.peakMb,
      peakParts: residentParts(most.atMost),
      endMb: atEnd.rssMb,
      endParts: residentParts(atEnd),
      threads: most.threads,
      beforeMb: before.peakMb,
      beforeThreads: before.threads,
      load: loadWhilePlaying,
    };
  } finally {
    await app.stop();
  }
}

// mpv's own files (configuration, caches) stay in the run's temporary folder; it shares the
// application's Mesa shader cache, display and sound server.
const mpvScratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-bench-mpv-'));
process.on('exit', () => fs.rmSync(mpvScratch, { recursive: true, force: true }));
const mpvEnv = {
  ...process.env, MESA_SHADER_CACHE_DIR: shaderCache, XDG_CONFIG_HOME: mpvScratch, XDG_CACHE_HOME: mpvScratch,
  XDG_STATE_HOME: mpvScratch,
};

const clips = process.argv.slice(2);
const rowName = (clip) => path.basename(clip, '.mov').replace(/^bench_/, '');
const isFullHd = (clip) => /_1080p/.test(clip);
console.log(`at the start: ${machine()}; ${Number(process.env.KELVORO_BENCH_LOAD || 0)} busy processes `
  + '(KELVORO_BENCH_LOAD); load-avg: the 1-minute load average at the end of the row\'s playback, runnable: '
  + 'the mean number of runnable tasks during it');
console.log(`application: ${OPEN_THROUGH_PAGE ? 'opened through the page (open button, open dialog)'
  : 'opened by start_native_player through the page\'s bridge (KELVORO_BENCH_OPEN=page: through the page)'}, `
  + 'in the 800x600 window; mpv: 800x450 window; CPU per second of playback from the first frame to the end');
console.log(['clip', 'ended', 'wall-s', 'frames', 'uploaded', 'presented', 'presented/frames', 'acquire-failed',
  'mpv-dropped', 'first-frame-ms', 'cold-cache-first-ms', 'ffmpeg-first-ms', 'first/ffmpeg', 'status-gap-min/med/max-ms',
  'cpu-s/s', 'main-cpu-s/s', 'web-view-cpu-s/s', 'mpv-cpu-s/s', 'cpu/mpv',
  'peak-MB', 'before-start-MB', 'mpv-peak-MB', 'peak/mpv', 'threads', 'before-start-threads',
  'mpv-threads', 'player-area', 'load-avg', 'mpv-load-avg', 'runnable', 'mpv-runnable',
  'peak-anon/file/shared-MB', 'end-MB', 'end-anon/file/shared-MB', 'mpv-peak-anon/file/shared-MB'].join('\t'));
const worst = { presented: Infinity, first: 0, cpu: 0, peak: 0, peakMb: 0, threads: 0 };
const stepLines = [];
const viewLines = [];
const coldFirst = new Map();
for (const clip of clips) coldFirst.set(clip, await firstFrameOnly(clip));
for (const clip of clips) {
  const { frames, duration } = clipFrames(clip);
  const r = await playOnce(clip, duration);
  const mpvLoad = loadSampler();
  const ref = await mpvReference(clip, mpvEnv, mpvScratch);
  ref.load = mpvLoad.stop();
  const ffFirst = ffmpegFirstFrameMs(clip);
  const name = rowName(clip);
  const ratios = {
    presented: r.presents / frames, first: r.firstFrameMs / ffFirst, cpu: r.cpuPerSecond / ref.cpuPerSecond,
    peak: r.peakMb / ref.peakMb,
  };
  console.log([
    name, r.ended ? 'yes' : `no (t=${r.lastTime.toFixed(1)})`, r.wall.toFixed(1), frames, r.uploads, r.presents,
    ratios.presented.toFixed(2), r.acquireFailures, ref.dropped, r.firstFrameMs.toFixed(0), coldFirst.get(clip).toFixed(0),
    ffFirst.toFixed(0), ratios.first.toFixed(2),
    `${Math.min(...r.gaps).toFixed(0)}/${median(r.gaps).toFixed(0)}/${Math.max(...r.gaps).toFixed(0)}`,
    r.cpuPerSecond.toFixed(2), r.mainCpuPerSecond.toFixed(2), (r.cpuPerSecond - r.mainCpuPerSecond).toFixed(2),
    ref.cpuPerSecond.toFixed(2), ratios.cpu.toFixed(2),
    r.peakMb.toFixed(0), r.beforeMb.toFixed(0), ref.peakMb.toFixed(0), ratios.peak.toFixed(2), r.threads,
    r.beforeThreads, ref.threads, r.area, r.load.average.toFixed(2), ref.load.average.toFixed(2),
    r.load.runnable.toFixed(1), ref.load.runnable.toFixed(1),
    r.peakParts, r.endMb.toFixed(0), r.endParts, ref.peakParts,
  ].join('\t'));
  viewLines.push(`${name}: ${r.view}`);
  stepLines.push(`${name}: ${r.steps.map(([step, ms]) => `${step} ${Number.isNaN(ms) ? '-' : ms}`).join(', ')}, ` +
    `first-frame event ${r.firstFrameMs.toFixed(0)}`);
  if (!isFullHd(clip)) continue;  // the 4K row is there to be read, not held to the targets
  worst.presented = Math.min(worst.presented, ratios.presented);
  worst.first = Math.max(worst.first, ratios.first);
  worst.cpu = Math.max(worst.cpu, ratios.cpu);
  worst.peak = Math.max(worst.peak, ratios.peak);
  worst.peakMb = Math.max(worst.peakMb, r.peakMb);
  worst.threads = Math.max(worst.threads, r.threads);
}
console.log(`first-frame steps, ms after ${OPEN_THROUGH_PAGE ? 'the click on the open button' : 'start_native_player'} `
  + 'when each step\'s line arrived:');
for (const line of stepLines) console.log(`  ${line}`);
console.log('the window\'s paints of the video (draw and cycle: mean/max ms; wait: from the picture\'s '
  + 'read-back to its paint, mean/max ms):');
for (const line of viewLines) console.log(`  ${line}`);
console.log(`at the end: ${machine()}`);
if (worst.cpu > 0) {
  console.log(`worst (1080p): presented/frames ${worst.presented.toFixed(2)} (target 1.00), first/ffmpeg ${worst.first.toFixed(2)} ` +
    `(target <= 1.0), cpu/mpv ${worst.cpu.toFixed(2)} (target <= 1.0), peak/mpv ${worst.peak.toFixed(2)} ` +
    `(target <= 1.0; application ${worst.peakMb.toFixed(0)} MB, ${worst.threads} threads)`);
} else {
  console.log('worst (1080p): no 1080p row in this run');
}
