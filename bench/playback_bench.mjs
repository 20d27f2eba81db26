// Playback benchmark in the real window: each clip plays once to its end in a fresh application
// with sound on the running PulseAudio sink. Per clip: frames uploaded and presented against the
// clip's frames, time from start_native_player to "native-player-first-frame", the gaps between
// status events as the page receives them, and the application's CPU time per second of
// playback against `ffmpeg -re` decoding the same clip in the same run.
// Usage: node bench/playback_bench.mjs CLIP...   (KELVORO_APP names the application)
import fs from 'node:fs';
import { execFileSync, spawnSync } from 'node:child_process';
import { startApp, waitUntil } from '../tests/e2e/harness.js';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime + stime
}

function clipFrames(clip) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_packets',
    '-show_entries', 'stream=nb_read_packets,r_frame_rate:format=duration', '-of', 'json', clip], { encoding: 'utf8' });
  const j = JSON.parse(out);
  return { frames: Number(j.streams[0].nb_read_packets), duration: Number(j.format.duration) };
}

// CPU seconds per wall second of `ffmpeg -re` decoding the clip (video and sound) to nothing.
function ffmpegReference(clip) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('bash', ['-c', 'ffmpeg -nostdin -loglevel error -re -i "$1" -f null - && times', '_', clip],
    { encoding: 'utf8' });
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  // `times` prints the shell's and its children's user/system time; the second line is the children's.
  const child = r.stdout.trim().split('\n').at(-1).match(/(\d+)m([\d.]+)s\s+(\d+)m([\d.]+)s/);
  const cpu = Number(child[1]) * 60 + Number(child[2]) + Number(child[3]) * 60 + Number(child[4]);
  return cpu / wall;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

async function playOnce(clip, duration) {
  const app = await startApp({ env: { KELVORO_PLAYER_DEBUG: '1' } });
  try {
    await app.collect('native-player-status');
    await app.collect('native-player-first-frame');
    const pid = app.pids[0];
    const started = await app.driver.executeAsyncScript(`
      const [path, done] = arguments;
      const t0 = performance.now();
      window.kelvoroShell.invoke('start_native_player', { tabId: 1, path, rect: { x: 0, y: 0, width: 800, height: 450 } })
        .then((ok) => done({ t0, ok }), (err) => done({ t0, err }));
    `, clip);
    if (started.err) throw new Error(JSON.stringify(started.err));
    await waitUntil(async () => (await app.events('native-player-first-frame')).length > 0, 20000, 'the first frame');
    const first = (await app.events('native-player-first-frame'))[0].t;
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
    const statuses = await app.events('native-player-status');
    const gaps = statuses.slice(1).map((s, i) => s.t - statuses[i].t);
    const lines = [...app.stderr.join('').matchAll(/native player: playing=\S+ t=\S+ uploads=(\d+) presents=(\d+)/g)];
    const last = lines.at(-1);
    return {
      ended,
      lastTime: statuses.at(-1).payload.currentTime,
      wall,
      firstFrameMs: first - started.t0,
      uploads: Number(last[1]),
      presents: Number(last[2]),
      gaps,
      cpuPerSecond: cpu / wall,
    };
  } finally {
    await app.stop();
  }
}

const clips = process.argv.slice(2);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`load average at the start: ${load()} (${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores)`);
console.log(['clip', 'ended', 'wall-s', 'frames', 'uploaded', 'presented', 'presented/frames', 'first-frame-ms',
  'status-gap-min/med/max-ms', 'cpu-s/s', 'ffmpeg-re-cpu-s/s', 'cpu/ffmpeg'].join('\t'));
for (const clip of clips) {
  const { frames, duration } = clipFrames(clip);
  const r = await playOnce(clip, duration);
  const ref = ffmpegReference(clip);
  console.log([
    clip.split('/').at(-1), r.ended ? 'yes' : `no (t=${r.lastTime.toFixed(1)})`, r.wall.toFixed(1), frames, r.uploads, r.presents, (r.presents / frames).toFixed(2), r.firstFrameMs.toFixed(0),
    `${Math.min(...r.gaps).toFixed(0)}/${median(r.gaps).toFixed(0)}/${Math.max(...r.gaps).toFixed(0)}`,
    r.cpuPerSecond.toFixed(2), ref.toFixed(2), (r.cpuPerSecond / ref).toFixed(2),
  ].join('\t'));
}
console.log(`load average at the end: ${load()}`);
