// Starts the real application under WebKitWebDriver and drives its window. Each test file
// calls startApp() once; stop() closes the window (the application's own exit path) and
// checks that the process and the driver are gone.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import { Builder } from 'selenium-webdriver';

export const APP = process.env.KELVORO_APP;
if (!APP) throw new Error('KELVORO_APP must name the application binary');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// Process ids of the running application binaries started by this driver.
export function appPids(driverPid) {
  let out = '';
  try {
    out = execFileSync('ps', ['-eo', 'pid=,ppid=,args='], { encoding: 'utf8' });
  } catch { return []; }
  return out.split('\n').map((l) => l.trim().split(/\s+/)).filter((f) => f.length >= 3)
    .filter(([, ppid, cmd]) => Number(ppid) === driverPid && cmd === APP).map(([pid]) => Number(pid));
}

// The thread names of a process.
export function threadNames(pid) {
  const dir = `/proc/${pid}/task`;
  try {
    return fs.readdirSync(dir).map((t) => {
      try { return fs.readFileSync(`${dir}/${t}/comm`, 'utf8').trim(); } catch { return ''; }
    });
  } catch { return []; }
}

export function isAlive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

export async function waitUntil(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export async function startApp({ env = {} } = {}) {
  const port = await freePort();
  const stderr = [];
  const stderrTimed = [];  // {t: Date.now() at arrival, text}, for start-up timings
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  driverProcess.stderr.on('data', (d) => {
    stderr.push(d.toString());
    stderrTimed.push({ t: Date.now(), text: d.toString() });
  });
  await waitForPort(port, Date.now() + 10000);
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'kelvoro',
      'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] },
    })
    .build();
  await driver.manage().setTimeouts({ script: 30000 });
  await waitUntil(async () => (await driver.executeScript('return document.readyState')) === 'complete', 10000, 'page load');
  const pids = appPids(driverProcess.pid);

  // Calls a command through the page's bridge; answers {ok} or {err}.
  async function invoke(command, args = {}) {
    return driver.executeAsyncScript(`
      const [command, args, done] = arguments;
      window.kelvoroShell.invoke(command, args).then(
        (ok) => done({ ok: ok === undefined ? null : ok }),
        (err) => done({ err: err instanceof Error ? { message: err.message } : err }));
    `, command, args);
  }

  // Starts collecting an event's payloads in the page; read them with events(name).
  async function collect(event) {
    await driver.executeAsyncScript(`
      const [event, done] = arguments;
      window.__collected = window.__collected || {};
      window.__collected[event] = [];
      window.kelvoroShell.listen(event, (e) => window.__collected[event].push({ t: performance.now(), payload: e.payload }))
        .then(() => done(true), () => done(false));
    `, event);
  }
  async function events(event) {
    return driver.executeScript('return (window.__collected || {})[arguments[0]] || []', event);
  }

  async function stop() {
    // Closing the window is the application's own exit path.
    try { await driver.close(); } catch { /* the session ends with the window */ }
    await waitUntil(() => pids.every((p) => !isAlive(p)), 20000, 'the application to exit');
    try { await driver.quit(); } catch { /* already gone */ }
    driverProcess.kill('SIGTERM');
    if (driverProcess.exitCode === null) await once(driverProcess, 'exit');
  }

  return { driver, invoke, collect, events, stop, pids, stderr, stderrTimed };
}

// Path of a generated test clip (the shared fixture maker), made on first use.
export function fixture(name) {
  const dir = process.env.KELVORO_FIXTURE_DIR;
  const maker = process.env.KELVORO_MAKE_FIXTURE;
  if (!dir || !maker) throw new Error('KELVORO_FIXTURE_DIR and KELVORO_MAKE_FIXTURE must be set');
  const target = path.join(dir, name);
  if (fs.existsSync(target)) return target;
  fs.mkdirSync(dir, { recursive: true });
  const temp = path.join(dir, `.tmp-e2e-${process.pid}-${name}`);
  execFileSync(maker, [name, temp], { stdio: 'inherit' });
  fs.renameSync(temp, target);
  return target;
}
