// The page's working tools against a real studio: undo and redo (keys and buttons, every setting,
// bands, presets, more than a hundred steps), the A/B comparison (one UPDATE_CONFIG per switch, copy
// A to B), the level match (measured from the telemetry, the louder one lowered, never saved), and
// the preset search.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { probe, requireBrowser, startStudio } from './studio_harness.mjs';
import { blockPathOf, telemetryWriter, until } from './studio_ui_support.mjs';

const { chromiumPath, playwright } = await requireBrowser();
const artefacts = process.env.OSTREL_ARTEFACTS;
assert.ok(artefacts, 'OSTREL_ARTEFACTS must be set');
mkdirSync(artefacts, { recursive: true });

let studio, browser, page;
const problems = [];
const block = async () => JSON.parse(await probe(studio, 'read-config'));
const near = (a, b, tol = 6e-4) => Math.abs(a - b) <= tol;

// Counts what the page sends, by type (installed before the page's scripts).
function sendProbe() {
  const sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try { sent.push(JSON.parse(data)); } catch { sent.push({ type: '(not JSON)' }); }
    return send.call(this, data);
  };
  window.__sent = sent;
}
const sentSince = (n) => page.evaluate((k) => window.__sent.slice(k), n);
const sentCount = () => page.evaluate(() => window.__sent.length);

before(async () => {
  studio = await startStudio();
  const args = [];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(sendProbe);
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(studio.url);
  await until(() => page.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC');
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

const shown = () => page.evaluate(() => ({ config: window.ostrelStudio.config, presetId: window.ostrelStudio.activePresetId }));
const undoButton = () => page.getByRole('button', { name: 'Undo', exact: true });
const redoButton = () => page.getByRole('button', { name: 'Redo', exact: true });

test('undo and redo: a setting, a removed band and an applied preset, with keys and buttons', async () => {
  const start = await block();
  assert.ok(await undoButton().isDisabled(), 'nothing to undo at first');

  // A setting, with Ctrl+Z and Ctrl+Shift+Z.
  await page.locator('[data-path="compressor.ratio"]').focus();
  await page.keyboard.press('End');
  await until(async () => (await block()).compressor.ratio === 20, 'ratio 20 in the block');
  await page.keyboard.press('Control+z');
  await until(async () => near((await block()).compressor.ratio, start.compressor.ratio), 'ratio undone');
  assert.equal((await shown()).presetId, 'signature', 'undo returns to the preset it started from');
  assert.equal(await page.locator('#active-preset-name').textContent(), 'Ostrel Signature');
  await page.keyboard.press('Control+Shift+Z');
  await until(async () => (await block()).compressor.ratio === 20, 'ratio redone');

  // A removed band comes back whole with the Undo button.
  const bands = (await shown()).config.eq;
  await page.locator('#eq-graph').focus();
  await page.keyboard.press('Delete');
  await until(async () => (await block()).eq.length === bands.length - 1, 'one band fewer');
  await undoButton().click();
  const back = await until(async () => { const b = await block(); return b.eq.length === bands.length && b; }, 'the band back');
  bands.forEach((b, k) => assert.ok(near(back.eq[k].frequency, b.frequency, 0.05) && near(back.eq[k].gainDb, b.gainDb), `band ${k}`));

  // An applied preset is undone to the settings before it, and redone.
  await page.locator('#preset-list [role=option]', { hasText: 'Night Smooth' }).dblclick();
  await until(async () => (await shown()).presetId === 'night-smooth', 'night-smooth applied');
  const night = await block();
  await page.keyboard.press('Control+z');
  await until(async () => (await block()).compressor.ratio === 20 && (await shown()).presetId === 'custom', 'the preset undone');
  await redoButton().click();
  await until(async () => near((await block()).compressor.thresholdDb, night.compressor.thresholdDb) && (await shown()).presetId === 'night-smooth', 'the preset redone');

  // Bypass is a listening switch: undo leaves it alone.
  await page.locator('#bypass').click();
  await until(async () => (await block()).output.bypass === true, 'bypass on');
  await page.keyboard.press('Control+z');
  await until(async () => (await block()).compressor.ratio === 20, 'the preset undone again');
  assert.equal((await block()).output.bypass, true, 'bypass stays');
  await page.locator('#bypass').click();
  await until(async () => (await block()).output.bypass === false, 'bypass off');
});

test('more than a hundred undo steps, across controls', async () => {
  const start = await block();
  // Two controls in turn, so that every press is a step of its own.
  const a = page.locator('[data-path="output.inputGainDb"]');
  const b = page.locator('[data-path="width.widthPct"]');
  for (let i = 0; i < 105; i++) {
    await (i % 2 ? b : a).focus();
    await page.keyboard.press(i % 2 ? 'ArrowLeft' : 'ArrowRight');
  }
  const moved = await until(async () => { const x = await block(); return !near(x.width.widthPct, start.width.widthPct) && x; }, 'the changes in the block');
  assert.ok(near(moved.output.inputGainDb, start.output.inputGainDb + 0.53, 0.002), `input gain ${moved.output.inputGainDb}`);
  await page.locator('#undo').focus();
  for (let i = 0; i < 105; i++) await page.keyboard.press('Control+z');
  await until(async () => {
    const x = await block();
    return near(x.output.inputGainDb, start.output.inputGainDb) && near(x.width.widthPct, start.width.widthPct);
  }, 'all 105 steps undone');
});

test('A/B: B starts as A, switching sends the other as one UPDATE_CONFIG, copy A to B', async () => {
  const a = await block();
  let n = await sentCount();
  await page.getByRole('button', { name: 'B', exact: true }).click();
  assert.equal(await page.locator('#ab-b').getAttribute('aria-pressed'), 'true');
  let sent = (await sentSince(n)).filter((m) => m.type === 'UPDATE_CONFIG');
  assert.equal(sent.length, 1);
  // B is edited apart from A.
  await page.locator('[data-path="compressor.thresholdDb"]').focus();
  await page.keyboard.press('Home');
  await until(async () => (await block()).compressor.thresholdDb === -60, 'B edited');
  n = await sentCount();
  await page.getByRole('button', { name: 'A', exact: true }).click();
  await until(async () => near((await block()).compressor.thresholdDb, a.compressor.thresholdDb), 'A playing again');
  sent = (await sentSince(n)).filter((m) => m.type !== 'READY');
  assert.deepEqual(sent.map((m) => m.type), ['UPDATE_CONFIG'], 'one message per switch');
  // The whole configuration, so nothing of B lingers.
  for (const group of ['eq', 'compressor', 'color', 'width', 'output']) assert.ok(group in sent[0].config, group);
  // Each slot keeps its own undo history: A's last step is not B's edit.
  n = await sentCount();
  await page.getByRole('button', { name: 'B', exact: true }).click();
  await until(async () => (await block()).compressor.thresholdDb === -60, 'B again');
  assert.equal((await sentSince(n)).filter((m) => m.type === 'UPDATE_CONFIG').length, 1);
  // Copy A to B while listening to B: B becomes A.
  await page.getByRole('button', { name: 'Copy A to B' }).click();
  await until(async () => near((await block()).compressor.thresholdDb, a.compressor.thresholdDb), 'B is a copy of A');
  await page.keyboard.press('Control+z');
  await until(async () => (await block()).compressor.thresholdDb === -60, 'the copy undone in B');
  await page.getByRole('button', { name: 'A', exact: true }).click();
});

test('level match: the louder of A and B is lowered by the measured difference, and never saved', async () => {
  // B is A six decibels quieter.
  await page.getByRole('button', { name: 'A', exact: true }).click();
  const aGain = (await shown()).config.output.outputGainDb;
  await page.getByRole('button', { name: 'B', exact: true }).click();
  await page.getByRole('button', { name: 'Copy A to B' }).click();
  const gainBox = page.locator('.settings .control', { has: page.locator('[data-path="output.outputGainDb"]') }).locator('input[type=number]');
  await gainBox.fill(String(aGain - 6));
  await gainBox.press('Enter');
  await until(async () => near((await block()).output.outputGainDb, aGain - 6), 'B six decibels down');
  await page.getByRole('button', { name: 'A', exact: true }).click();
  await until(async () => near((await block()).output.outputGainDb, aGain), 'A playing');

  // The test's processing object: a steady programme through the output gain the block holds.
  const writer = telemetryWriter(blockPathOf(studio));
  let gainDb = aGain, frame = 0, running = true;
  const reading = (async () => {
    while (running) {
      gainDb = (await block()).output.outputGainDb;
      await new Promise((r) => setTimeout(r, 60));
    }
  })();
  const timer = setInterval(() => {
    const g = gainDb - aGain;
    const peak = 0.5 * Math.pow(10, g / 20);
    writer.write({
      outputPeakLeft: peak, outputPeakRight: peak + (frame++ % 2) * 1e-4, inputPeakLeft: 0.5, inputPeakRight: 0.5, correlation: 0.9,
      spectrumInDb: Array(64).fill(-30), spectrumOutDb: Array.from({ length: 64 }, (_, j) => -30 - j * 0.2 + g),
    });
  }, 1000 / 30);
  try {
    await page.locator('#ab-match').check();
    await until(async () => /Measuring A/.test(await page.locator('#ab-status').textContent()), 'measuring A');
    await until(async () => /Play B/.test(await page.locator('#ab-status').textContent()), 'A measured', 6000);
    await page.getByRole('button', { name: 'B', exact: true }).click();
    const status = await until(async () => { const t = await page.locator('#ab-status').textContent(); return /Level matched/.test(t) && t; }, 'B measured', 6000);
    assert.match(status, /^Level matched: A plays −6\.0 dB/);
    assert.ok(await page.locator('#ab-status.matched').isVisible(), 'the match is marked');
    await page.screenshot({ path: join(artefacts, 'compare-level-matched-1280x800.png') });
    // B, the quieter one, plays as it is; A plays six decibels down.
    assert.ok(near((await block()).output.outputGainDb, aGain - 6, 0.01));
    await page.getByRole('button', { name: 'A', exact: true }).click();
    await until(async () => near((await block()).output.outputGainDb, aGain - 6, 0.1), 'A lowered to B\'s level');
    // The page's A still holds its own gain, and that is what a saved preset gets.
    assert.ok(near((await shown()).config.output.outputGainDb, aGain));
    await page.locator('#preset-save').click();
    await page.locator('#name-dialog[open]').waitFor();
    await page.locator('#name-input').fill('Matched A');
    await page.locator('#name-dialog button[value=ok]').click();
    const saved = await until(async () => (await page.evaluate(() => window.ostrelStudio.presets)).find((p) => p.name === 'Matched A'), 'the saved preset');
    assert.ok(near(saved.config.output.outputGainDb, aGain), `saved gain ${saved.config.output.outputGainDb}, A's ${aGain}`);
    // The studio stored the page's configuration and plays it with the offset again.
    await until(async () => near((await block()).output.outputGainDb, aGain - 6, 0.1), 'the offset back after the save');
    // Off: A plays at its own gain.
    await page.locator('#ab-match').uncheck();
    await until(async () => near((await block()).output.outputGainDb, aGain), 'the offset gone');
  } finally {
    running = false;
    clearInterval(timer);
    await reading;
    writer.close();
  }
});

test('the preset search filters the list', async () => {
  const search = page.getByRole('searchbox', { name: 'Search presets' });
  await search.fill('night');
  assert.deepEqual(await page.locator('#preset-list [role=option] .name').allTextContents(), ['Night Smooth']);
  await search.fill('podcast voice');
  assert.deepEqual(await page.locator('#preset-list [role=option] .name').allTextContents(), ['Voice & Podcast']);
  await search.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until(async () => (await shown()).presetId === 'voice-focus', 'the found preset applied');
  await search.fill('zzz');
  assert.equal(await page.locator('#preset-list [role=option]').count(), 0);
  assert.match(await page.locator('#preset-list').textContent(), /No preset matches/);
  await search.press('Escape');
  assert.ok(await page.locator('#preset-list [role=option]').count() >= 5);
});

test('no console errors or warnings', () => {
  assert.deepEqual(problems, []);
});
