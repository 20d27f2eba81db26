// Shared pieces of the benchmarks that drive the real window (bench/*_bench.mjs): process
// figures read from /proc, the machine's load, the rows a run is asked for, and the clean-up
// that ends every process the benchmark started on any way out.
import fs from 'node:fs';
import os from 'node:os';
import { execFileSync } from 'node:child_process';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const PAGE_KB = Number(execFileSync('getconf', ['PAGESIZE'], { encoding: 'utf8' }).trim()) / 1024;

// The fields of /proc/PID/stat after the command name (field 3 is index 0); null once gone.
function statFields(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(') ') + 2).split(' ');
  } catch {
    return null;
  }
}

// Every live process as {pid, ppid}.
function allProcesses() {
  const list = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const fields = statFields(name);
    if (fields) list.push({ pid: Number(name), ppid: Number(fields[1]) });
  }
  return list;
}

// The process and all its live descendants (pids), the process first.
export function processTree(pid) {
  const children = new Map();
  for (const p of allProcesses()) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p.pid);
  }
  const tree = [];
  const visit = (p) => { tree.push(p); for (const c of children.get(p) || []) visit(c); };
  visit(pid);
  return tree;
}

// CPU seconds of a process (user + system), with those of its children it has waited for.
export function cpuSeconds(pid, { withReapedChildren = false } = {}) {
  const f = statFields(pid);
  if (!f) return 0;
  const own = Number(f[11]) + Number(f[12]);
  return (withReapedChildren ? own + Number(f[13]) + Number(f[14]) : own) / TICKS;
}

// CPU seconds of a process tree: each live process, with its waited-for children (so a child
// that ends between two readings still counts once). Differences of two readings are the CPU
// the tree used meanwhile; `filter(pid)` keeps part of the tree.
export function treeCpuSeconds(pid, filter = () => true) {
  return processTree(pid).filter(filter).reduce((sum, p) => sum + cpuSeconds(p, { withReapedChildren: true }), 0);
}

export function commandName(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
}

const NO_MEMORY = { rssMb: 0, peakMb: 0, threads: 0, anonMb: 0, fileMb: 0, sharedMb: 0 };

// From /proc/PID/status: resident and peak resident memory (MB), the resident memory's parts
// (anonymous, file pages: mostly libraries, shared memory), thread count; zeros once gone.
export function memoryAndThreads(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
    return {
      rssMb: field('VmRSS') / 1024, peakMb: field('VmHWM') / 1024, threads: field('Threads'),
      anonMb: field('RssAnon') / 1024, fileMb: field('RssFile') / 1024, sharedMb: field('RssShmem') / 1024,
    };
  } catch {
    return { ...NO_MEMORY };
  }
}

// "anon/file/shared" in whole MB, for a reading of memoryAndThreads.
export const residentParts = (m) => [m.anonMb, m.fileMb, m.sharedMb].map((x) => x.toFixed(0)).join('/');

// Proportional set size (MB): the process's share of the pages it has in memory, so that the
// sum over processes that share pages counts each page once.
export function pssMb(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number((text.match(/^Pss:\s+(\d+)/m) || [0, 0])[1]) / 1024;
  } catch {
    return 0;
  }
}

// Resident memory (MB) from /proc/PID/statm, cheap enough to read often.
export function rssMb(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * PAGE_KB / 1024;
  } catch {
    return 0;
  }
}

// Samples a process every 100 ms until stop(); keeps the largest peak memory and thread count,
// and the reading with the most resident memory (`atMost`: its parts tell what the peak held).
export function sampler(pid) {
  const most = { peakMb: 0, threads: 0, atMost: NO_MEMORY };
  const take = () => {
    const now = memoryAndThreads(pid);
    most.peakMb = Math.max(most.peakMb, now.peakMb);
    most.threads = Math.max(most.threads, now.threads);
    if (now.rssMb > most.atMost.rssMb) most.atMost = now;
  };
  take();
  const timer = setInterval(take, 100);
  return { stop() { take(); clearInterval(timer); return most; } };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// The machine's load over a stretch of time: from start to stop(), the mean number of tasks
// that are runnable (sampled every 100 ms from /proc/loadavg, less the sampling process itself),
// and the one-minute load average at stop().
export function loadSampler() {
  let sum = 0;
  let samples = 0;
  const take = () => {
    try {
      const runnable = Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[3].split('/')[0]);
      sum += Math.max(runnable - 1, 0);
      samples += 1;
    } catch { /* no sample */ }
  };
  take();
  const timer = setInterval(take, 100);
  return {
    stop() {
      take();
      clearInterval(timer);
      return { runnable: samples ? sum / samples : NaN, average: os.loadavg()[0] };
    },
  };
}

export const loadAverage = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');
export const machine = () => `${os.cpus().length} cores, load average ${loadAverage()}`;

// The rows to run: those named in KELVORO_BENCH_ROWS (space- or comma-separated; a row is
// chosen by its name or any part of it), all of them when it is empty.
export function selectedRows(all, nameOf = (row) => row) {
  const wanted = (process.env.KELVORO_BENCH_ROWS || '').split(/[\s,]+/).filter(Boolean);
  if (wanted.length === 0) return all;
  const rows = all.filter((row) => wanted.some((w) => nameOf(row).includes(w)));
  if (rows.length === 0) {
    throw new Error(`KELVORO_BENCH_ROWS="${process.env.KELVORO_BENCH_ROWS}" names none of: ${all.map(nameOf).join(', ')}`);
  }
  return rows;
}

// Ends every process this program started (the driver, the application and its web view's
// processes, mpv, ffmpeg) when the program exits for any reason: its end, an error part-way,
// SIGINT or SIGTERM. The whole tree is read before anything is killed, so that a process
// whose parent goes first is still found.
export function stopChildrenOnExit() {
  const killTree = () => {
    for (const pid of processTree(process.pid).slice(1)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  };
  process.on('exit', killTree);
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
    process.on(signal, () => {
      console.error(`stopped by ${signal}`);
      process.exit(status);
    });
  }
  const fail = (error) => {
    console.error(error?.stack || String(error));
    process.exit(1);
  };
  process.on('uncaughtException', fail);
  process.on('unhandledRejection', fail);
}
