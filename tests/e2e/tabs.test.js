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

test('a tab paused and hidden keeps its time, and shown and played again it goes on from there', async () => {
  const clip = fixture('hap_320x240_10s_sound.mov');
  await app.collect('native-player-status');
  const of7 = async () => (await app.events('native-player-status')).filter((e) => e.payload.tabId === 7);
  const started = await app.invoke('start_native_player', { tabId: 7, path: clip, rect: { x: 10, y: 10, width: 160, height: 120 } });
  assert.ok(started.ok, JSON.stringify(started.err));
  await waitUntil(async () => (await of7()).some((s) => s.payload.currentTime > 1.0), 20000, 'a second of playback');

  // As the page leaves a tab when another opens: paused, then hidden. The player then lets its
  // decoder go; the time must not move.
  await app.invoke('set_native_player_playing', { tabId: 7, playing: false });
  await app.invoke('set_native_player_visible', { tabId: 7, visible: false });
  await waitUntil(async () => (await of7()).slice(-3).every((s) => !s.payload.playing), 10000, 'paused statuses');
  const pausedCount = (await of7()).length;
  const held = (await of7()).at(-1).payload.currentTime;
  await new Promise((r) => setTimeout(r, 1500));
  const whileAway = (await of7()).slice(pausedCount);
  assert.ok(whileAway.length >= 5, 'statuses go on while hidden');
  for (const s of whileAway) assert.deepEqual([s.payload.currentTime, s.payload.playing], [held, false]);

  await app.invoke('set_native_player_visible', { tabId: 7, visible: true });
  await app.invoke('set_native_player_playing', { tabId: 7, playing: true });
  const resumedFrom = (await of7()).length;
  await waitUntil(async () => (await of7()).slice(resumedFrom).some((s) => s.payload.currentTime > held + 0.5),
    20000, 'playback to go on');
  const resumed = (await of7()).slice(resumedFrom).filter((s) => s.payload.playing);
  assert.ok(resumed.length > 0);
  for (const s of resumed) assert.ok(s.payload.currentTime >= held - 1e-6, `went back to ${s.payload.currentTime} from ${held}`);
  assert.ok(resumed[0].payload.currentTime < held + 1.0, `jumped to ${resumed[0].payload.currentTime} from ${held}`);
  assert.equal((await app.invoke('close_tab', { tabId: 7 })).ok, null);
});
