// Ending the application in the middle of a real conversion or export: killed outright, told
// to terminate, or closed through its window. No ffmpeg may outlive the application, and every
// ending except SIGKILL must leave no hidden partial file or frames folder behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, fixture, isAlive, waitUntil } from './harness.js';

// A source long enough that the job is still running when the test ends the application.
const SOURCE = 'h264_640x360_30s.mp4';

// Pids of the running ffmpeg children of `parent`.
function ffmpegChildren(parent) {
  const out = execFileSync('ps', ['-eo', 'pid=,ppid=,comm='], { encoding: 'utf8' });
  return out.split('\n').map((l) => l.trim().split(/\s+/)).filter((f) => f.length === 3)
    .filter(([, ppid, comm]) => Number(ppid) === parent && comm === 'ffmpeg').map(([pid]) => Number(pid));
}

// Gone, or a zombie no process of ours will reap (what a killed child of a dead parent is
// until the system reaps it).
function processGone(pid) {
  if (!isAlive(pid)) return true;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch { return true; }
}

function hiddenEntries(dir) {
  return fs.readdirSync(dir).filter((n) => n.startsWith('.'));
}

// Starts the application and a job in it (without waiting for its answer), and waits until
// ffmpeg runs and has written part of its output. Answers what the cases need.
async function startJob(kind) {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-exit-'));
  const app = await startApp();
  try {
    return await startJobIn(app, kind, outDir);
  } catch (e) {
    await finish({ app, outDir });
    throw e;
  }
}

async function startJobIn(app, kind, outDir) {
  const appPid = app.pids[0];
  assert.ok(appPid, 'the application runs');
  await app.collect('ffmpeg-job-progress');
  let args;
  let command;
  if (kind === 'convert') {
    command = 'convert_video';
    args = { requestId: 1, srcPath: fixture(SOURCE), destPath: path.join(outDir, 'out.mov'), options: { format: 'proRes4444' } };
  } else {
    // The frames folder goes beside the source.
    const src = path.join(outDir, 'src.mp4');
    fs.copyFileSync(fixture(SOURCE), src);
    command = 'export_image_sequence';
    args = { requestId: 1, srcPath: src, format: 'png' };
  }
  await app.driver.executeScript(`
    const [command, args] = arguments;
    window.__jobAnswer = null;
    window.kelvoroShell.invoke(command, args).then((ok) => { window.__jobAnswer = { ok }; },
                                                 (err) => { window.__jobAnswer = { err }; });
  `, command, args);
  const written = () => {
    const hidden = hiddenEntries(outDir);
    if (kind === 'convert') return hidden.some((n) => n.endsWith('.part.mov') && fs.statSync(path.join(outDir, n)).size > 0);
    return hidden.some((n) => n.startsWith('.kelvoro-frames-') && fs.readdirSync(path.join(outDir, n)).length > 0);
  };
  await waitUntil(async () => ffmpegChildren(appPid).length === 1 && written() &&
    (await app.events('ffmpeg-job-progress')).length > 0, 60000, 'ffmpeg to run and write');
  const answered = await app.driver.executeScript('return window.__jobAnswer');
  assert.equal(answered, null, 'the job was still running when the application was ended');
  const [ffmpegPid] = ffmpegChildren(appPid);
  return { app, appPid, ffmpegPid, outDir };
}

async function finish({ app, outDir }) {
  await app.stop();
  fs.rmSync(outDir, { recursive: true, force: true });
}

test('SIGKILL during a conversion: ffmpeg dies with the application', async () => {
  const job = await startJob('convert');
  try {
    process.kill(job.appPid, 'SIGKILL');
    await waitUntil(() => processGone(job.appPid), 10000, 'the application to die');
    await waitUntil(() => processGone(job.ffmpegPid), 10000, 'ffmpeg to die with the application');
    // What a crash can still leave: the hidden partial file, named as the README says.
    for (const name of hiddenEntries(job.outDir)) assert.match(name, /^\.out\.kelvoro-\d+-\d+\.part\.mov$/);
  } finally {
    if (!processGone(job.ffmpegPid)) process.kill(job.ffmpegPid, 'SIGKILL');
    await finish(job);
  }
});

test('SIGTERM during a conversion: the normal exit runs, no ffmpeg and no partial file is left', async () => {
  const job = await startJob('convert');
  try {
    process.kill(job.appPid, 'SIGTERM');
    await waitUntil(() => processGone(job.appPid), 20000, 'the application to exit');
    assert.ok(processGone(job.ffmpegPid), 'ffmpeg was stopped');
    assert.deepEqual(fs.readdirSync(job.outDir), []);
  } finally {
    if (!processGone(job.ffmpegPid)) process.kill(job.ffmpegPid, 'SIGKILL');
    await finish(job);
  }
});

for (const kind of ['convert', 'export']) {
  test(`closing the window during ${kind === 'convert' ? 'a conversion' : 'an export'} leaves no child and no partial output`, async () => {
    const job = await startJob(kind);
    try {
      await job.app.stop();  // closes the window, the application's own exit path
      assert.ok(processGone(job.ffmpegPid), 'ffmpeg was stopped');
      assert.deepEqual(fs.readdirSync(job.outDir), kind === 'convert' ? [] : ['src.mp4']);
    } finally {
      if (!processGone(job.ffmpegPid)) process.kill(job.ffmpegPid, 'SIGKILL');
      fs.rmSync(job.outDir, { recursive: true, force: true });
    }
  });
}
