// The studio's full interface in Chromium, against a real studio with a file-backed block: the page
// shows what STATE_SYNC says, its controls change the record in the block, presets round-trip
// through the studio, telemetry moves the meters and both spectra, keyboard operation, the curve
// against the engine, a dropped socket, and no console errors. Screenshots of the main views go to
// the artefact folder.
//
// From CTest: OSTREL_STUDIO, OSTREL_BLOCK_PROBE, OSTREL_EQ_RESPONSE_DUMP (the engine's response) and
// OSTREL_ARTEFACTS (where the screenshots and the frame figures go).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { probe, requireBrowser, startStudio } from './studio_harness.mjs';
import { blockPathOf, installChooser, telemetryWriter, until } from './studio_ui_support.mjs';

const { chromiumPath, playwright } = await requireBrowser();
const dumpExe = process.env.OSTREL_EQ_RESPONSE_DUMP;
const artefacts = process.env.OSTREL_ARTEFACTS;
assert.ok(dumpExe && artefacts, 'OSTREL_EQ_RESPONSE_DUMP and OSTREL_ARTEFACTS must be set');
mkdirSync(artefacts, { recursive: true });

const f32 = Math.fround;

// Runs in the page before its scripts: times every animation-frame callback and every WebSocket
// message handler with performance.now(). A frame's cost is its callbacks plus the style, layout and
// paint after them (until a task posted at the end of the frame's callbacks runs) plus the message
// handling since the previous frame.
function frameTimingProbe() {
  const frames = [];
  let messageMs = 0;
  let frame = null;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    if (!frame) return;
    frames.push({ callbacks: frame.callbacks, total: performance.now() - frame.start + frame.messages });
    frame = null;
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((ts) => {
    const t0 = performance.now();
    if (!frame) {
      frame = { start: t0, callbacks: 0, messages: messageMs };
      messageMs = 0;
      channel.port2.postMessage(0);
    }
    try { cb(ts); } finally { frame && (frame.callbacks += performance.now() - t0); }
  });
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, options) {
    if (type !== 'message') return add.call(this, type, listener, options);
    return add.call(this, type, (e) => {
      const t0 = performance.now();
      try { listener.call(this, e); } finally { messageMs += performance.now() - t0; }
    }, options);
  };
  window.__frameTiming = { frames, reset() { frames.length = 0; } };
}

let studio, browser, page, writer, chooser;
const consoleProblems = [];

// The block's configuration as a processing object reads it (the probe prints it as a "config" object).
const block = async () => JSON.parse(await probe(studio, 'read-config'));
// The probe prints four decimals.
const near = (a, b) => Math.abs(a - b) <= 6e-5 + 1e-7 * Math.abs(b);

before(async () => {
  chooser = installChooser();
  studio = await startStudio();
  // The browser's default rendering path (GPU compositing and canvas), as the studio's own web view
  // would use it, so the frame figures mean something.
  const args = ['--enable-precise-memory-info', '--js-flags=--expose-gc', '--no-first-run', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(frameTimingProbe);
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') consoleProblems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => consoleProblems.push(`page error: ${e.message}`));
  await page.goto(studio.url);
  await until(() => page.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC');
  writer = telemetryWriter(blockPathOf(studio));
});

after(async () => {
  if (writer) writer.close();
  if (browser) await browser.close();
  if (studio) await studio.stop();
  if (chooser) chooser.remove();
});

const pageState = () => page.evaluate(() => {
  const s = window.ostrelStudio;
  return { config: s.config, activePresetId: s.activePresetId, presets: s.presets, selected: s.config.eq.indexOf(s.selectedBand) };
});
const nodeOnScreen = (index) => page.evaluate(async (i) => {
  const g = window.ostrelStudio.graph;
  const box = g.canvas.getBoundingClientRect();
  const p = g.nodePosition(window.ostrelStudio.config.eq[i]);
  return { x: box.left + p.x, y: box.top + p.y };
}, index);
const screenshot = (name) => page.screenshot({ path: join(artefacts, `${name}.png`) });

async function tabTo(selector, maxPresses = 150) {
  for (let i = 0; i < maxPresses; i++) {
    if (await page.evaluate((sel) => document.activeElement && document.activeElement.matches(sel), selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`${selector} is not reachable with the Tab key`);
}

test('READY brings STATE_SYNC and the controls show the active preset', async () => {
  const s = await pageState();
  assert.equal(s.activePresetId, 'signature');
  assert.equal(s.presets.filter((p) => !p.custom).length, 5);
  assert.equal(await page.locator('#active-preset-name').textContent(), 'Ostrel Signature');
  assert.equal(await page.locator('#preset-list [role=option].active .name').textContent(), 'Ostrel Signature');
  const preset = s.presets.find((p) => p.id === 'signature').config;
  // Every settings control shows the preset's value.
  const shown = await page.evaluate(() => [...document.querySelectorAll('.settings [data-path]')].map((el) => [el.dataset.path, el.type === 'checkbox' ? el.checked : Number(el.value)]));
  assert.ok(shown.length > 40, `only ${shown.length} settings controls`);
  for (const [path, value] of shown) {
    const [group, name] = path.split('.');
    const expected = preset[group][name];
    if (typeof expected === 'boolean') assert.equal(value, expected, path);
    else assert.ok(Math.abs(value - expected) < 1e-3 + 1e-6 * Math.abs(expected) * 10, `${path}: shows ${value}, preset holds ${expected}`);
  }
  assert.equal(await page.locator('#band-tabs [role=tab]').count(), preset.eq.length);
  assert.equal(await page.locator('#chip-block').textContent(), 'Block in file');
  await screenshot('main-1280x800');
});

test('dragging an EQ node moves that band in the block', async () => {
  const s0 = await pageState();
  const i = s0.config.eq.findIndex((b) => b.type === 2);
  const from = await nodeOnScreen(i);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 25, from.y - 40, { steps: 6 });
  await page.mouse.up();
  const s1 = await pageState();
  const moved = s1.config.eq[s1.selected];
  assert.ok(moved.frequency > s0.config.eq[i].frequency, 'the band moved up in frequency');
  assert.ok(moved.gainDb > s0.config.eq[i].gainDb + 2, 'the band moved up in gain');
  const inBlock = await until(async () => {
    const b = await block();
    return b.eq.some((x) => near(x.frequency, moved.frequency) && near(x.gainDb, moved.gainDb)) && b;
  }, 'the dragged band in the block');
  // The block holds exactly the bands the page shows, in the same (frequency) order.
  assert.equal(inBlock.eq.length, s1.config.eq.length);
  s1.config.eq.forEach((b, k) => {
    for (const m of ['frequency', 'gainDb', 'q']) assert.ok(near(inBlock.eq[k][m], b[m]), `band ${k} ${m}: ${inBlock.eq[k][m]} vs ${b[m]}`);
    assert.equal(inBlock.eq[k].type, b.type);
  });
  assert.equal(await page.locator('#active-preset-name').textContent(), 'Custom settings');

  // The wheel over the node narrows it (a higher Q).
  const at = await nodeOnScreen(s1.selected);
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, -200);
  const s2 = await pageState();
  const turned = s2.config.eq[s2.selected];
  assert.ok(turned.q > moved.q * 1.2, `Q ${moved.q} -> ${turned.q}`);
  await until(async () => (await block()).eq.some((b) => near(b.q, turned.q) && near(b.frequency, turned.frequency)), 'the new Q in the block');

  // A double-click on an empty spot adds a bell there (about 3 kHz, +12 dB).
  const count = s2.config.eq.length;
  const spot = await page.evaluate(() => {
    const g = window.ostrelStudio.graph;
    const box = g.canvas.getBoundingClientRect();
    return { x: box.left + g.xOf(3000), y: box.top + g.yOf(12) };
  });
  await page.mouse.dblclick(spot.x, spot.y);
  const added = await until(async () => { const b = await block(); return b.eq.length === count + 1 && b; }, 'the added band in the block');
  const bell = added.eq.find((b) => Math.abs(b.frequency - 3000) < 60 && Math.abs(b.gainDb - 12) < 0.3);
  assert.ok(bell && bell.type === 2, `a bell near 3 kHz, +12 dB: ${JSON.stringify(added.eq)}`);
});

test('a slider moved with the mouse and then with the keyboard only changes its member', async () => {
  const slider = page.locator('[data-path="output.outputGainDb"]');
  await slider.scrollIntoViewIfNeeded();
  const box = await slider.boundingBox();
  const before = await block();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2);
  const shown = Number(await slider.inputValue());
  assert.ok(shown < -10, `the slider reads ${shown}`);
  const mouse = await until(async () => { const b = await block(); return near(b.output.outputGainDb, shown) && b; }, 'the clicked value in the block');
  // Nothing else moved.
  assert.deepEqual({ ...mouse, output: { ...mouse.output, outputGainDb: 0 } }, { ...before, output: { ...before.output, outputGainDb: 0 } });

  // Keyboard only: reach the slider with Tab, three fine steps up with the arrow key.
  await page.locator('#bypass').focus();
  await tabTo('[data-path="output.outputGainDb"]');
  for (let k = 0; k < 3; k++) await page.keyboard.press('ArrowRight');
  const expected = f32(Math.round((shown + 0.03) * 100) / 100);
  await until(async () => near((await block()).output.outputGainDb, expected), 'the keyed value in the block');
  // Double-click resets to the preset's value.
  await slider.dblclick();
  const preset = (await pageState()).presets.find((p) => p.id === 'signature').config.output.outputGainDb;
  await until(async () => near((await block()).output.outputGainDb, preset), 'the preset value after a double-click');
});

test('a band operated with the keyboard only', async () => {
  await page.locator('#eq-enabled').focus();
  await tabTo('#band-tabs [role=tab][aria-selected=true]');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  let s = await pageState();
  assert.equal(s.selected, 2);
  const band = s.config.eq[2];
  await tabTo('#eq-graph');
  const before = await block();
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('PageUp');
  s = await pageState();
  const now = s.config.eq[s.selected];
  assert.ok(Math.abs(now.gainDb - (band.gainDb + 1)) < 0.051, `gain ${band.gainDb} -> ${now.gainDb}`);
  assert.ok(now.q > band.q * 1.05, `q ${band.q} -> ${now.q}`);
  await until(async () => (await block()).eq.some((b) => near(b.gainDb, now.gainDb) && near(b.q, now.q)), 'the keyed band in the block');
  // Delete removes the band, "+" adds one.
  await page.keyboard.press('Delete');
  await until(async () => (await block()).eq.length === before.eq.length - 1, 'one band fewer');
  await page.keyboard.press('+');
  await until(async () => (await block()).eq.length === before.eq.length, 'the band count back');
  // Focus is visible on the graph.
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, 'none');
});

async function dialogAnswer(selector, text) {
  await page.locator(`${selector}[open]`).waitFor();
  if (text !== undefined) await page.locator('#name-input').fill(text);
  await page.locator(`${selector} button[value=ok]`).click();
}
// Runs an action and returns the text of the toast it brings.
async function toastAfter(action) {
  await page.locator('#toast').evaluate((el) => { el.hidden = true; });
  await action();
  return until(async () => (await page.locator('#toast').isVisible()) && page.locator('#toast').textContent(), 'a toast');
}

test('presets: apply, save as, overwrite, delete, export and import round-trip through the studio', async () => {
  // Apply a built-in preset.
  await page.locator('#preset-list [role=option]', { hasText: 'Night Smooth' }).click();
  await page.locator('#preset-apply').click();
  await until(async () => (await pageState()).activePresetId === 'night-smooth', 'night-smooth active');
  const night = (await pageState()).presets.find((p) => p.id === 'night-smooth').config;
  await until(async () => near((await block()).compressor.thresholdDb, night.compressor.thresholdDb), 'the preset in the block');

  // Save as a new custom preset.
  assert.equal(await toastAfter(async () => {
    await page.locator('#preset-save').click();
    await dialogAnswer('#name-dialog', 'Late Desk');
  }), 'Saved “Late Desk”');
  let s = await until(async () => { const x = await pageState(); return x.presets.some((p) => p.name === 'Late Desk') && x; }, 'the saved preset');
  const saved = s.presets.find((p) => p.name === 'Late Desk');
  assert.equal(s.activePresetId, saved.id);
  assert.equal(await page.locator('#preset-list [role=option].active .name').textContent(), 'Late Desk');

  // Change a setting, then overwrite the custom preset with it.
  const slider = page.locator('[data-path="compressor.ratio"]');
  await slider.focus();
  await page.keyboard.press('End');
  await page.locator('#preset-list [role=option]', { hasText: 'Late Desk' }).click();
  assert.equal(await toastAfter(() => page.locator('#preset-overwrite').click()), 'Overwrote “Late Desk”');
  s = await until(async () => { const x = await pageState(); const p = x.presets.find((q) => q.id === saved.id); return p && p.config.compressor.ratio === 20 && x; }, 'the overwritten preset');

  // Export it to a file chosen in the (test's) file chooser.
  const file = join(studio.dir, 'late desk.ostrelpreset');
  chooser.answer(file);
  assert.match(await toastAfter(() => page.locator('#preset-export').click()), /^Exported “Late Desk” to .*late desk\.ostrelpreset$/);
  const exported = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(exported.format, 'ostrel-pro-preset');
  assert.equal(exported.name, 'Late Desk');
  assert.equal(exported.config.compressor.ratio, 20);

  // Delete it, with confirmation (a cancelled confirmation keeps it).
  await page.locator('#preset-delete').click();
  await page.locator('#confirm-dialog[open]').waitFor();
  await page.locator('#confirm-dialog button[value=cancel]').click();
  assert.ok((await pageState()).presets.some((p) => p.id === saved.id));
  await page.locator('#preset-delete').click();
  await dialogAnswer('#confirm-dialog');
  s = await until(async () => { const x = await pageState(); return !x.presets.some((p) => p.id === saved.id) && x; }, 'the preset gone');
  assert.equal(s.activePresetId, 'custom');

  // Import the exported file: the preset is back, with its settings.
  assert.match(await toastAfter(() => page.locator('#preset-import').click()), /^Imported “Late Desk” from /);
  s = await until(async () => { const x = await pageState(); return x.presets.some((p) => p.name === 'Late Desk') && x; }, 'the imported preset');
  assert.equal(s.presets.find((p) => p.name === 'Late Desk').config.compressor.ratio, 20);
  await screenshot('presets-after-import');

  // A cancelled import dialog reports nothing and changes nothing.
  chooser.answer('');
  const count = s.presets.length;
  await page.locator('#preset-import').click();
  await page.waitForTimeout(300);
  assert.equal((await pageState()).presets.length, count);
});

test('the studio menu: bypass, a built-in preset and the setup help, by keyboard', async () => {
  const menuItem = (name) => page.locator('#studio-menu [role^=menuitem]', { hasText: name });
  await page.locator('#menu-button').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Bypass Master FX');
  assert.equal(await menuItem('Bypass Master FX').getAttribute('aria-checked'), 'false');
  await page.keyboard.press('Enter');
  await until(async () => (await block()).output.bypass === true, 'bypass in the block');
  assert.equal(await page.locator('#bypass').getAttribute('aria-pressed'), 'true');

  await page.keyboard.press('ArrowDown');
  assert.equal(await menuItem('Bypass Master FX').getAttribute('aria-checked'), 'true');
  for (let k = 0; k < 2; k++) await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Global Master');
  await page.keyboard.press('Enter');
  await until(async () => (await pageState()).activePresetId === 'global-master', 'global-master active');
  // The preset brings its own bypass flag (off).
  await until(async () => (await block()).output.bypass === false, 'bypass off with the preset');
  assert.equal(await page.locator('#bypass').getAttribute('aria-pressed'), 'false');
  await page.locator('#menu-button').click();
  assert.equal(await menuItem('Global Master').getAttribute('aria-checked'), 'true');
  // The last item ends the studio (run by the offline test); the setup help comes before it.
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Exit Studio (APO stays active)');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open Audio Endpoint Setup Help');
  await page.keyboard.press('Enter');
  // The text is the studio's own (the tray shows the same), in this platform's terms.
  await page.locator('#help-dialog[open]').waitFor();
  const help = await page.locator('#help-text').evaluate((el) => [...el.children].map((c) => c.textContent).join('\n'));
  const path = (await page.evaluate(() => window.ostrelStudio.configuratorPath));
  assert.ok(path.endsWith('OstrelProConfigurator'), path);
  assert.ok(help.startsWith('To attach Ostrel PRO system-wide:\n\n1. Open a terminal as the administrator'), help);
  assert.ok(!/PowerShell|Windows/.test(help), help);
  assert.ok(help.includes(`\n'${path}' attach --default --restart-audio\n`), help);
  assert.ok(help.endsWith(`\n'${path}' detach --all --restart-audio`), help);
  // Command lines are never broken inside (a long one scrolls); prose fits the box.
  const commands = await page.locator('#help-text .command').evaluateAll((els) => els.map((el) => {
    const style = getComputedStyle(el);
    const inner = el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    return { lines: Math.round(inner / parseFloat(style.lineHeight)), text: el.textContent };
  }));
  assert.deepEqual(commands.map((c) => c.lines), [1, 1], JSON.stringify(commands));
  assert.ok(commands[0].text.startsWith(`'${path}' attach`));
  const box = await page.locator('#help-text').evaluate((el) => [el.scrollWidth, el.clientWidth]);
  assert.ok(box[0] <= box[1], `the help text is wider than its box: ${box}`);
  await screenshot('setup-help');
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#help-dialog').isVisible()));
});

const spectrum = (fn) => Array.from({ length: 64 }, (_, j) => fn(j));
// The colour of one canvas pixel, in canvas pixels.
const pixel = (canvasSelector, x, y) => page.evaluate(([sel, px, py]) => {
  const c = document.querySelector(sel);
  const copy = new OffscreenCanvas(c.width, c.height).getContext('2d', { willReadFrequently: true });
  copy.drawImage(c, 0, 0);
  const d = copy.getImageData(Math.round(px * c.width), Math.round(py * c.height), 1, 1).data;
  return [d[0], d[1], d[2]];
}, [canvasSelector, x, y]);

test('telemetry from the test writer moves the meters and draws both spectra; idle when it stops', async () => {
  assert.ok(await page.locator('#meter-idle').isVisible(), 'idle before any telemetry');
  // The probe's spectra rise across the bands, the output's 10 dB above the input's: in the band at
  // 50/63 of the width the input reads -40 dB and the output -30 dB.
  const spots = await page.evaluate(() => {
    const g = window.ostrelStudio.graph;
    const at = (db) => [g.xBin(50) / g.width, g.ySpectrum(db) / g.height];
    return { onlyOutput: at(-35), both: at(-60), neither: at(-18) };
  });
  const before = {};
  for (const [k, [px, py]] of Object.entries(spots)) before[k] = await pixel('#eq-spectra', px, py);
  const fields = ['inputPeakLeft=0.5', 'inputPeakRight=0.25', 'outputPeakLeft=0.9', 'outputPeakRight=0.8', 'compressorGrDb=6',
    'smartHeadroomDb=-3', 'smartMakeupDb=1.5', 'correlation=0.7', 'sampleRate=44100', 'activeChannels=2', 'spectrum=1'];
  // A live processing object never writes the same snapshot twice (a repeated one reads as stale),
  // so the limiter reading moves in its last decimal.
  let n = 0, clipping = 0, writing = true;
  const writes = (async () => {
    while (writing) {
      await probe(studio, 'write-telemetry', ...fields, `limiterGrDb=${2 + (n++ % 2) * 0.001}`, `clipping=${clipping}`);
      await new Promise((r) => setTimeout(r, 60));
    }
  })();
  try {
    await until(async () => !(await page.locator('#meter-idle').isVisible()), 'meters out of idle');
    await until(async () => (await page.locator('#meter-readouts').textContent()).includes('In L / R dBFS−6.0 / −12.0'), 'input peaks in the readouts');
    const text = await page.locator('#meter-readouts').textContent();
    assert.match(text, /Out L \/ R dBFS−0\.9 \/ −1\.9/);
    assert.match(text, /Compressor−6\.0 dB/);
    assert.match(text, /Limiter−2\.0 dB/);
    assert.match(text, /Headroom−3\.0 dB/);
    assert.match(text, /Makeup\+1\.5 dB/);
    assert.match(text, /Correlation\+0\.70/);
    assert.equal(await page.locator('#chip-format').textContent(), '44100 Hz · 2 ch');
    assert.equal(await page.locator('#chip-apo').textContent(), 'Processing active');
    await page.waitForTimeout(200);
    const now = {};
    for (const [k, [px, py]] of Object.entries(spots)) now[k] = await pixel('#eq-spectra', px, py);
    assert.notDeepEqual(now.onlyOutput, before.onlyOutput, 'the output spectrum is drawn');
    assert.notDeepEqual(now.both, now.onlyOutput, 'the input spectrum is drawn under the output one');
    assert.ok(now.onlyOutput[1] > now.onlyOutput[0] + 10, `the output spectrum is the teal one: ${now.onlyOutput}`);
    assert.deepEqual(now.neither, before.neither, 'nothing above both spectra');
    // The output meters are lit near their top, the input right one not.
    const outSpot = await page.evaluate(() => {
      const m = window.ostrelStudio.meters;
      const bar = m.L.bars[2];
      return [(bar.x + m.L.barW / 2) / m.width, m.L.yPeak(-3) / m.height];
    });
    const outLeft = await pixel('#meter-canvas', ...outSpot);
    assert.ok(outLeft[0] + outLeft[1] > 150, `output meter lit: ${outLeft}`);
    await screenshot('telemetry-1280x800');
    // Clipping lights the indicator, which stays lit until pressed.
    clipping = 1;
    await until(async () => (await page.locator('#clip').getAttribute('data-on')) === 'true', 'the clip indicator');
    clipping = 0;
    await page.waitForTimeout(200);
  } finally {
    writing = false;
    await writes;
  }
  await until(() => page.locator('#meter-idle').isVisible(), 'idle after telemetry stops');
  await page.waitForTimeout(100);
  assert.deepEqual(await pixel('#eq-spectra', ...spots.onlyOutput), before.onlyOutput, 'idle meters take the spectra off the graph');
  assert.equal(await page.locator('#clip').getAttribute('data-on'), 'true');
  await page.locator('#clip').click();
  assert.equal(await page.locator('#clip').getAttribute('data-on'), 'false');
});

test('the page\'s curve in Chromium matches the engine\'s response', async () => {
  const s = await pageState();
  const rate = 44100;
  const file = join(studio.dir, 'curve-config.json');
  for (const config of [s.config, s.presets.find((p) => p.id === 'live-punch').config]) {
    writeFileSync(file, JSON.stringify(config));
    const lines = execFileSync(dumpExe, [String(rate), file], { encoding: 'utf8' }).trim().split('\n').map((l) => l.split(' ').map(Number));
    const page200 = await page.evaluate(async ([cfg, r, freqs]) => {
      const m = await import('./eq_response.js');
      return Array.from(m.responseDb(cfg, r, freqs));
    }, [config, rate, lines.map((l) => l[0])]);
    lines.forEach(([f, db], i) => assert.ok(Math.abs(page200[i] - db) <= 0.01, `${f.toFixed(1)} Hz: page ${page200[i]}, engine ${db}`));
  }
});

const median = (xs) => { const a = [...xs].sort((x, y) => x - y); return a.length ? a[Math.floor(a.length / 2)] : NaN; };
const percentile = (xs, p) => { const a = [...xs].sort((x, y) => x - y); return a[Math.min(a.length - 1, Math.floor(a.length * p))]; };

// Figures for the notes, not a gate: the cost of a frame at 1280 x 800 with telemetry at 30 Hz and
// both spectra. OSTREL_UI_SOAK_SECONDS runs it longer and reports the page's memory at the start and
// the end.
test('frame cost with telemetry at 30 Hz and spectra', async () => {
  const seconds = Number(process.env.OSTREL_UI_SOAK_SECONDS || 3);
  let n = 0;
  const write = () => {
    const phase = n++ / 30;
    writer.write({
      inputPeakLeft: 0.4 + 0.3 * Math.abs(Math.sin(phase * 3)), inputPeakRight: 0.35, outputPeakLeft: 0.7, outputPeakRight: 0.6 + 0.1 * Math.sin(phase),
      compressorGrDb: 3 + 2 * Math.sin(phase * 2), limiterGrDb: 1, smartHeadroomDb: -2, smartMakeupDb: 1, correlation: 0.8,
      spectrumInDb: spectrum((j) => -30 - j * 0.5 + 10 * Math.sin(j / 4 + phase)), spectrumOutDb: spectrum((j) => -26 - j * 0.45 + 9 * Math.sin(j / 5 + phase)),
    });
  };
  const timer = setInterval(write, 1000 / 30);
  let cdp = null;
  try {
    await page.waitForTimeout(500);
    // The frames, timed in the page.
    await page.evaluate(() => window.__frameTiming.reset());
    const count0 = await page.evaluate(() => window.ostrelStudio.telemetryCount);
    const heapStart = await page.evaluate(() => { window.gc(); return performance.memory.usedJSHeapSize; });
    await page.waitForTimeout(seconds * 1000);
    const count1 = await page.evaluate(() => window.ostrelStudio.telemetryCount);
    const frames = await page.evaluate(() => window.__frameTiming.frames);
    // The probe's own record of the frames is not the page's memory.
    const heapEnd = await page.evaluate(() => { window.__frameTiming.reset(); window.gc(); return performance.memory.usedJSHeapSize; });
    // The browser's own main-thread accounting over a second window (its instrumentation costs
    // time of its own, so it does not overlap the first).
    cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const m0 = await metric();
    await page.evaluate(() => window.__frameTiming.reset());
    await page.waitForTimeout(2000);
    const m1 = await metric();
    const frames2 = await page.evaluate(() => window.__frameTiming.frames.length);
    const totals = frames.map((f) => f.total);
    const callbacks = frames.map((f) => f.callbacks);
    const per = (k) => ((m1[k] - m0[k]) * 1000 / frames2);
    const figures = {
      seconds, telemetryMessages: count1 - count0, frames: frames.length,
      frameMedianMs: median(totals), frameP95Ms: percentile(totals, 0.95), callbacksMedianMs: median(callbacks),
      mainThreadPerFrameMs: per('TaskDuration'), scriptPerFrameMs: per('ScriptDuration'),
      layoutPerFrameMs: per('LayoutDuration'), stylePerFrameMs: per('RecalcStyleDuration'), layoutsPerSecond: (m1.LayoutCount - m0.LayoutCount) / 2,
      heapStartMB: heapStart / 1048576, heapEndMB: heapEnd / 1048576,
    };
    writeFileSync(join(artefacts, 'frame-timing.json'), JSON.stringify(figures, null, 2));
    console.log(`# frame timing: ${JSON.stringify(figures)}`);
    assert.ok(count1 - count0 >= seconds * 20, `only ${count1 - count0} TELEMETRY messages in ${seconds} s`);
    assert.ok(frames.length >= seconds * 20, `only ${frames.length} frames drawn in ${seconds} s`);
  } finally {
    clearInterval(timer);
    if (cdp) await cdp.detach();
  }
});

test('the page stays usable when the socket drops and comes back', async () => {
  // A second page through a proxy the test can cut.
  const context = await browser.newContext({ viewport: { width: 1024, height: 700 } });
  const p2 = await context.newPage();
  p2.on('pageerror', (e) => consoleProblems.push(`page error (second page): ${e.message}`));
  p2.on('console', (m) => { if (m.type() === 'error') consoleProblems.push(`second page: ${m.text()}`); });
  let pageSide = null;
  let refuse = false;
  await p2.routeWebSocket(/\/ws/, (ws) => {
    if (refuse) { ws.close({ code: 1011, reason: 'still cut' }); return; }
    const server = ws.connectToServer();
    pageSide = ws;
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => ws.send(m));
  });
  await p2.goto(studio.url);
  await until(() => p2.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC on the second page');
  await p2.screenshot({ path: join(artefacts, 'main-1024x700.png') });
  const syncs = await p2.evaluate(() => window.ostrelStudio.stateSyncCount);
  refuse = true;
  await pageSide.close({ code: 1011, reason: 'test cuts the line' });
  await until(() => p2.locator('#offline-banner').isVisible(), 'the offline banner');
  for (const control of ['[data-path="output.inputGainDb"]', '[data-path="compressor.enabled"]', '#eq-enabled', '#bypass', '#preset-apply']) {
    assert.ok(await p2.locator(control).isDisabled(), `${control} waits while offline`);
  }
  await p2.screenshot({ path: join(artefacts, 'offline-1024x700.png') });
  refuse = false;
  await until(() => p2.evaluate((n) => window.ostrelStudio.stateSyncCount > n, syncs), 'a new STATE_SYNC after reconnecting', 8000);
  assert.ok(await p2.locator('#offline-banner').isHidden());
  const before = await block();
  await p2.locator('[data-path="output.inputGainDb"]').focus();
  await p2.keyboard.press('ArrowLeft');
  await until(async () => near((await block()).output.inputGainDb, before.output.inputGainDb - 0.01), 'a change after reconnecting');
  await context.close();
});

test('no console errors or warnings', () => {
  assert.deepEqual(consoleProblems, []);
  assert.ok(existsSync(join(artefacts, 'main-1280x800.png')));
});
