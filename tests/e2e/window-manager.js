// A small window manager on the test display, for the tests that need one (full screen is
// the window manager's work under X: without one a window never changes its state). Started
// and stopped by the test file that uses it; it leaves no process or file behind.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitUntil } from './harness.js';

// A window manager names its check window on the root; the name stays there after it ends, so
// the window itself must still exist.
function managerRunning() {
  const quiet = { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] };
  try {
    const id = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], quiet).match(/window id # (0x[0-9a-f]+)/i);
    if (!id) return false;
    execFileSync('xprop', ['-id', id[1], '_NET_WM_NAME'], quiet);
    return true;
  } catch {
    return false;
  }
}

export async function startWindowManager() {
  if (managerRunning()) throw new Error('a window manager already runs on this display');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-wm-'));
  const config = path.join(dir, 'jwmrc');
  // No tray, no menus, no key bindings: only window management.
  fs.writeFileSync(config, '<?xml version="1.0"?>\n<JWM></JWM>\n');
  const wm = spawn('jwm', ['-f', config], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, HOME: dir } });
  const stderr = [];
  wm.stderr.on('data', (d) => stderr.push(d.toString()));
  try {
    await waitUntil(() => managerRunning() || wm.exitCode !== null, 10000, 'the window manager');
    if (wm.exitCode !== null) throw new Error(`the window manager ended: ${stderr.join('')}`);
  } catch (e) {
    wm.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    async stop() {
      if (wm.exitCode === null && wm.signalCode === null) {
        const exited = once(wm, 'exit');
        wm.kill('SIGTERM');
        const timer = setTimeout(() => wm.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
