// A NotchLC clip in the real window: opened from the empty page, drawn by the native player
// (a grey ramp over black and white bars), and named in the media information with its note
// that the format can be decoded but not encoded.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { startApp, waitUntil, fixture, screenshot, clickBarControl } from './harness.js';

const WIDTH = 320;
const HEIGHT = 240;

let app;
let clip;
let origin;

before(async () => {
  clip = fixture('notchlc_320x240_2s.mov');
  app = await startApp();
  const rect = await app.driver.manage().window().getRect();
  origin = { x: Math.max(rect.x, 0), y: Math.max(rect.y, 0) };
});
after(async () => { if (app) await app.stop(); });

const $ = (css) => app.driver.findElement(By.css(css));
const $$ = (css) => app.driver.findElements(By.css(css));

// Where the aspect-fitted picture lies in the player area, in screen pixels.
async function pictureRect() {
  const r = await app.driver.executeScript(`
    const r = document.querySelector('main').getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  `);
  const scale = Math.min(r.width / WIDTH, r.height / HEIGHT);
  const width = WIDTH * scale;
  const height = HEIGHT * scale;
  return { x: origin.x + r.x + (r.width - width) / 2, y: origin.y + r.y + (r.height - height) / 2, width, height };
}

// The grey levels along a row at `fraction` of the picture's height, one sample per ramp step
// (every 4 source pixels), taken in the middle of each step.
function greysAlongRow(shot, p, fraction) {
  const y = Math.round(p.y + p.height * fraction);
  const samples = [];
  for (let step = 0; step < WIDTH / 4; step += 1) {
    const x = Math.round(p.x + ((step * 4 + 2) / WIDTH) * p.width);
    samples.push(shot.at(x, y));
  }
  return samples;
}

const isGrey = ([r, g, b]) => Math.abs(r - g) < 12 && Math.abs(g - b) < 12;

test('the player draws the NotchLC ramp and bars', async () => {
  await app.answerNextDialog(clip);
  await (await $('.empty-state .text-button')).click();
  await waitUntil(async () => (await $$('.control-bar')).length === 1, 20000, 'the control bar of the opened clip');
  await waitUntil(async () => (await $$('.loading-state')).length === 0, 15000, 'the loading overlay to go');
  assert.equal((await $$('.error-state')).length, 0);

  const p = await pictureRect();
  // The ramp and the bars are judged on one capture, taken once the picture is on the screen: a
  // loaded machine can take seconds to repaint the page over the player.
  let ramp;
  let bars;
  await waitUntil(() => {
    const shot = screenshot('notchlc-picture');
    ramp = greysAlongRow(shot, p, 0.25);
    bars = greysAlongRow(shot, p, 0.6);
    return ramp[0][0] < 40 && ramp.at(-1)[0] > 215 && bars[6][0] > 215;
  }, 15000, 'the ramp and the bars on the screen');
  assert.ok(ramp.every(isGrey), `ramp colours ${JSON.stringify(ramp)}`);
  // From black to white without a step back (scaling may blur neighbouring steps a little).
  for (let i = 1; i < ramp.length; i += 1) assert.ok(ramp[i][0] >= ramp[i - 1][0] - 4, `ramp at step ${i}: ${ramp.map((c) => c[0])}`);
  assert.ok(Math.abs(ramp[ramp.length / 2][0] - 128) < 40, `middle of the ramp ${ramp[ramp.length / 2]}`);

  // Bars of 16 source pixels (four ramp steps), black first, in the bottom half.
  for (let bar = 0; bar < WIDTH / 16; bar += 1) {
    const middle = bars[bar * 4 + 2][0];
    if (bar % 2) assert.ok(middle > 215, `bar ${bar} should be white: ${middle}`);
    else assert.ok(middle < 40, `bar ${bar} should be black: ${middle}`);
  }
});

test('the media information names NotchLC and says it is decode only', async () => {
  await clickBarControl(app.driver, 'button[aria-label="Media info"]');
  await waitUntil(async () => (await $$('.info-panel')).length === 1, 10000, 'the media information panel');
  const text = await app.driver.executeScript("return document.querySelector('.info-panel').textContent");
  assert.match(text, /notchlc/i);
  assert.match(text, /320 × 240/);
  assert.match(text, /25(\.00)? fps/);
  const note = await app.driver.executeScript("return document.querySelector('.info-panel .codec-note')?.textContent");
  assert.equal(note, 'Decode only (cannot be encoded)');
});
