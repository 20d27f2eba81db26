// Starts the real application under WebKitWebDriver and drives its window. Each test file
// calls startApp() once; stop() closes the window (the application's own exit path) and
// checks that the process and the driver are gone.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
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

// Without these the application cannot start; ctest runs scripts/services/check first, this
// covers a test file run by hand.
const SERVICES_HINT = 'the end-to-end tests need a display and a sound server: run them with scripts/test -R e2e, '
  + 'or start both around the command with scripts/services/with-services';

// Settles like `promise`, or runs `onTimeout` after `ms` and rejects with the text it returns.
async function within(promise, ms, onTimeout) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(onTimeout())), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A private home for the application's website data (the page's local storage) and caches,
// so that tests neither read nor leave files in the user's folders. Remove it with
// removeDataHome once every application that used it has stopped.
export function makeDataHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-home-'));
}
export async function removeDataHome(dir) {
  // The web view's helper processes may still be finishing their last writes there.
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch (error) {
      if (error.code !== 'ENOTEMPTY' || Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// `dataHome`: a folder from makeDataHome to keep across starts; without it each start gets
// its own, removed when the application stops.
export async function startApp({ env = {}, dataHome } = {}) {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER) throw new Error(SERVICES_HINT);
  const port = await freePort();
  const stderr = [];
  const stderrTimed = [];  // {t: Date.now() at arrival, text}, for start-up timings
  const home = dataHome ?? makeDataHome();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  driverProcess.stderr.on('data', (d) => {
    stderr.push(d.toString());
    stderrTimed.push({ t: Date.now(), text: d.toString() });
  });
  // The session exists once the application's window is up; an application that cannot start
  // (no display, say) would otherwise leave its creation waiting for good.
  let driver;
  try {
    await waitForPort(port, Date.now() + 10000);
    driver = await within(new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'kelvoro',
        'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] },
      })
      .build(), 60000, () => `no WebDriver session after 60 s; driver output: ${stderr.join('').trim() || 'none'}`);
  } catch (error) {
    for (const pid of appPids(driverProcess.pid)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    driverProcess.kill('SIGKILL');
    if (driverProcess.exitCode === null) await once(driverProcess, 'exit');
    if (!dataHome) await removeDataHome(home);
    throw error;
  }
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
    if (!dataHome) await removeDataHome(home);
  }

  // A page-side operation of the shell; answers {ok} or {err}.
  async function operation(op, args = {}) {
    return driver.executeAsyncScript(`
      const [op, args, done] = arguments;
      window.kelvoroShell.operation(op, args).then(
        (ok) => done({ ok: ok === undefined ? null : ok }),
        (err) => done({ err: err instanceof Error ? { message: err.message } : err }));
    `, op, args);
  }

  // Test hooks of an application started with --automation: the next open or save dialog
  // answers this path as if a person picked it (null: cancelled), and a drop of these paths
  // arrives through the window's drop handling.
  async function answerNextDialog(filePath) {
    const r = await operation('automation:answer_next_dialog', { path: filePath });
    if (r.err) throw new Error(`answerNextDialog: ${JSON.stringify(r.err)}`);
  }
  async function dialogPending() {
    return (await operation('automation:dialog_pending')).ok === true;
  }
  async function drop(paths, at = { x: 200, y: 200 }) {
    const r = await operation('automation:drop', { paths, x: at.x, y: at.y });
    if (r.err) throw new Error(`drop: ${JSON.stringify(r.err)}`);
  }

  return {
    driver, invoke, operation, collect, events, stop, pids, stderr, stderrTimed, answerNextDialog, dialogPending, drop,
  };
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

const ARTIFACTS = path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts');

// The screen's pixels as a P6 image: {width, height, at(x, y) -> [r, g, b]}; the same capture is
// kept as a PNG in artifacts/, so the saved image is the one that was judged. WebDriver's own
// screenshots hold only the page, not the video under it.
export function screenshot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const ppm = execFileSync('import', ['-window', 'root', '-depth', '8', 'ppm:-'], { maxBuffer: 64 << 20 });
  execFileSync('convert', ['ppm:-', path.join(ARTIFACTS, `${name}.png`)], { input: ppm });
  const header = ppm.toString('latin1', 0, 64).match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  const [width, height, offset] = [Number(header[1]), Number(header[2]), header[0].length];
  return {
    width, height,
    at(x, y) { const i = offset + (y * width + x) * 3; return [ppm[i], ppm[i + 1], ppm[i + 2]]; },
  };
}

// Makes the page draw nothing, for tests that drive the player commands without the page.
export async function hidePage(driver) {
  await driver.executeScript(`
    document.getElementById('root').style.display = 'none';
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
  `);
}

// Clicks a control of the bar the way a person does, in one gesture: the pointer moves over
// the page (which shows the controls: a hidden bar takes no pointer events), onto the control,
// rests while the bar fades in, then presses and releases. `x` is an offset from the control's
// centre. The control's place is taken from its layout, which the bar's fade does not move.
let wiggle = 0;
export async function clickBarControl(driver, css, x = 0) {
  wiggle = (wiggle + 1) % 4;
  const at = await driver.executeScript(`
    let el = document.querySelector(arguments[0]);
    const main = document.querySelector('main');
    const width = el.offsetWidth;
    const height = el.offsetHeight;
    let left = 0;
    let top = 0;
    for (; el && el !== main; el = el.offsetParent) { left += el.offsetLeft; top += el.offsetTop; }
    const r = main.getBoundingClientRect();
    return { x: r.left + left + width / 2, y: r.top + top + height / 2 };
  `, css);
  await driver.actions()
    .move({ origin: 'viewport', x: 300 + wiggle * 5, y: 240 })
    .move({ origin: 'viewport', x: Math.round(at.x + x), y: Math.round(at.y) })
    .pause(250)
    .press()
    .release()
    .perform();
}
