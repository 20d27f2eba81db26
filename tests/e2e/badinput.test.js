// Bad input through the real bridge of the real window: file names that are not UTF-8 (from a
// drop and from the dialogs), arguments of the wrong type for every page-side operation and
// for commands, paths that ffmpeg or ffprobe could read as an option, a destination that is a
// folder. Every case answers an error, and the application goes on answering.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, fixture, waitUntil } from './harness.js';

let app;
let dir;
let clip;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvoro-e2e-badinput-'));
  clip = fixture('h264_64x48.mov');
  // A Latin-1 file name: the byte 0xE9 alone is not UTF-8.
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/caf`), Buffer.from([0xe9]), Buffer.from('.mov')]), 'x');
  app = await startApp();
});
after(async () => {
  if (app) await app.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const latin1Uri = () => `file://${encodeURI(dir)}/caf%E9.mov`;

// The application still answers a command after the bad input.
async function stillAnswers() {
  const r = await app.invoke('probe_video', { path: clip });
  assert.equal(r.ok?.codecName, 'h264', JSON.stringify(r));
}

test('a dropped file whose name is not UTF-8 reaches the page as an unreadable name', async () => {
  await app.collect('kelvoro://drag-drop');
  const r = await app.operation('automation:drop', { uris: [latin1Uri(), `file://${encodeURI(clip)}`] });
  assert.equal(r.err, undefined, JSON.stringify(r));
  const [event] = await app.events('kelvoro://drag-drop');
  assert.deepEqual(event.payload.paths, [clip]);
  assert.deepEqual(event.payload.unreadablePaths, [`${dir}/caf\uFFFD.mov`]);
  await stillAnswers();
});

test('the page shows a dropped file whose name is not UTF-8 as a tab that cannot be opened', async () => {
  const r = await app.operation('automation:drop', { uris: [latin1Uri()] });
  assert.equal(r.err, undefined, JSON.stringify(r));
  const shown = () => app.driver.executeScript(`
    const active = document.querySelector('.tab-item.active .tab-item-label');
    const error = document.querySelector('.error-state');
    return { tab: active && active.textContent, error: error && error.textContent };
  `);
  await waitUntil(async () => (await shown()).error !== null, 15000, 'the error overlay');
  const { tab, error } = await shown();
  assert.equal(tab, 'caf\uFFFD.mov');
  assert.match(error, /The source path is not usable\./);
  assert.match(error, /caf\uFFFD\.mov: the file name is not UTF-8 text/);
  await stillAnswers();
});

test('an open or save dialog answering a name that is not UTF-8 rejects with the path error', async () => {
  for (const [op, code] of [['dialog:open', 'invalidSourcePath'], ['dialog:save', 'invalidDestinationPath']]) {
    const armed = await app.operation('automation:answer_next_dialog', { uri: latin1Uri() });
    assert.equal(armed.err, undefined, JSON.stringify(armed));
    const r = await app.operation(op, {});
    assert.deepEqual(r.err, {
      code,
      detail: `${dir}/caf\uFFFD.mov: the file name is not UTF-8 text`,
      params: { name: `${dir}/caf\uFFFD.mov` },
    });
  }
  await stillAnswers();
});

test('every page-side operation answers arguments of the wrong type with a rejection', async () => {
  const cases = [
    ['event:listen', { event: 5 }],
    ['window:is_fullscreen', 'x'],
    ['window:set_fullscreen', { fullscreen: 'yes' }],
    ['dialog:open', 'x'],
    ['dialog:save', { defaultPath: 5 }],
    ['fs:read_text_file', { path: 5 }],
    ['opener:open_url', { url: 5 }],
  ];
  for (const [op, args] of cases) {
    const r = await app.operation(op, args);
    assert.ok(r.err, `${op} ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
    assert.match(r.err.message ?? r.err, /^invalid args/, `${op}: ${JSON.stringify(r.err)}`);
  }
  // The page's own wrappers with wrong types.
  for (const script of ['return window.kelvoroShell.readTextFile(5)', 'return window.kelvoroShell.openDialog("x")']) {
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      (async () => { ${script}; })().then((ok) => done({ ok: ok ?? null }), (err) => done({ err: String(err) }));
    `);
    assert.ok(r.err, `${script}: ${JSON.stringify(r)}`);
  }
  await stillAnswers();
});

test('commands answer bad paths and arguments with an error', async () => {
  const cases = [
    // An argument of the wrong type: the bridge's plain text.
    ['probe_video', { path: 5 }, (e) => typeof e === 'string' && e.startsWith('invalid args `path`')],
    ['close_tab', 'x', (e) => typeof e === 'string' && e.includes('close_tab')],
    ['convert_video', { requestId: '1', srcPath: clip, destPath: `${dir}/o.mov`, options: { format: 'hap' } },
      (e) => typeof e === 'string' && e.includes('requestId')],
    // Names ffprobe or ffmpeg would read as an option: no such file, and no option taken.
    ['probe_video', { path: '-report' }, (e) => e.code === 'fileNotFound'],
    ['convert_video', { requestId: 1, srcPath: clip, destPath: '-x/out.mov', options: { format: 'hap' } },
      (e) => e.code === 'destinationDirectoryMissing'],
    // A folder as the destination is refused before any process starts.
    ['convert_video', { requestId: 2, srcPath: clip, destPath: dir, options: { format: 'hap' } },
      (e) => e.code === 'invalidDestinationPath'],
  ];
  for (const [command, args, expected] of cases) {
    const r = await app.invoke(command, args);
    assert.ok(r.err !== undefined && expected(r.err), `${command} ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
  }
  const cwd = fs.readlinkSync(`/proc/${app.pids[0]}/cwd`);
  assert.deepEqual(fs.readdirSync(cwd).filter((n) => n.startsWith('ffprobe-') || n === '-x'), []);
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith('.')), []);
  await stillAnswers();
});

// A live playlist and a live manifest saved under a video's name, naming a clip: the player's
// start and the probe answer at once that it is not a media file, where they would wait on the
// list without end, and the application goes on answering.
test('a live list saved as a video is refused at once by the player and the probe', async () => {
  const lists = {
    'live.mp4': `#EXTM3U\n#EXT-X-TARGETDURATION:100000\n#EXTINF:100000,\n${clip}\n`,
    'manifest.mp4':
      '<?xml version="1.0"?>\n<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" ' +
      'profiles="urn:mpeg:dash:profile:isoff-live:2011" type="dynamic" ' +
      'availabilityStartTime="1970-01-01T00:00:00Z" minimumUpdatePeriod="PT100000S">\n' +
      ' <Period id="0" start="PT0S"><AdaptationSet mimeType="video/mp4"><Representation id="0" bandwidth="1000">' +
      `<SegmentTemplate timescale="1" duration="100000" initialization="${clip}" media="${clip}"/>` +
      '</Representation></AdaptationSet></Period>\n</MPD>\n',
  };
  for (const [name, text] of Object.entries(lists)) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    const runs = [
      ['start_native_player', { tabId: 7, path: file, rect: { x: 0, y: 0, width: 320, height: 240 } }],
      ['probe_video', { path: file }],
    ];
    for (const [command, args] of runs) {
      const r = await app.invoke(command, args);
      assert.equal(r.err?.code, 'probeFailed', `${command} ${name}: ${JSON.stringify(r)}`);
      assert.match(r.err?.detail ?? '', /not a media file/, `${command} ${name}`);
    }
  }
  await stillAnswers();
});
