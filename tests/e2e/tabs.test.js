// Tabs in the real window: preview sessions, and closing a tab that plays.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitUntil, fixture, threadNames } from './harness.js';

let app;
before(async () => { app = await startApp(); });
after(async () => { if (app) await app.stop(); });

test('close_tab stops the tab\'s player, and a closed tab answers session 0', async () => {
  const clip = fixture('hap_red_320x240_3s_sound.mov');
  const pid = app.pids[0];
  assert.equal((await app.invoke('start_preview_session', { tabId: 4 })).ok, 1);
  assert.equal((await app.invoke('start_preview_session', { tabId: 4 })).ok, 2);
  const started = await app.invoke('start_native_player', { tabId: 4, path: clip, rect: { x: 10, y: 10, width: 160, height: 120 } });
  assert.ok(started.ok, JSON.stringify(started.err));
  await waitUntil(() => threadNames(pid).includes('native-player-4'), 10000, 'the player thread');

  assert.equal((await app.invoke('close_tab', { tabId: 4 })).ok, null);
  assert.ok(!threadNames(pid).includes('native-player-4'), 'the player thread is gone once close_tab answers');
  const gone = await app.invoke('set_native_player_playing', { tabId: 4, playing: true });
  assert.equal(gone.err.detail, 'no native player session');
  assert.equal((await app.invoke('start_preview_session', { tabId: 4 })).ok, 0);
  assert.equal((await app.invoke('close_tab', { tabId: 4 })).ok, null);
});
