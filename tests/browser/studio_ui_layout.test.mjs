// The interface at every window size, against a real studio with live telemetry: nothing scrolls
// sideways, the title bar (preset, output meter, Bypass, menu) stays in view, the settings show
// whole labels and fold away, Bypass looks pressed under the pointer, and the meters read true
// (gain reduction on its own scale and zero while bypassed, the correlation bar and number alike,
// both spectra in their own colours). Screenshots at 800x900, 1280x800 and 1920x1080 go to the
// artefact folder.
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

let studio, browser, page, writer, timer;
const problems = [];
// What the test's processing object plays: changed by the tests, written 30 times a second.
const snapshot = {
  inputPeakLeft: 0.5, inputPeakRight: 0.3, outputPeakLeft: 0.8, outputPeakRight: 0.7, compressorGrDb: 4.8,
  limiterGrDb: 1.2, smartHeadroomDb: -3, smartMakeupDb: 1.5, correlation: 0.6,
  // Input loud in the lows, output loud in the highs: each alone somewhere.
  spectrumInDb: Array.from({ length: 64 }, (_, j) => (j < 32 ? -20 : -90)),
  spectrumOutDb: Array.from({ length: 64 }, (_, j) => (j < 32 ? -90 : -20)),
};
let frame = 0;

before(async () => {
  studio = await startStudio();
  const args = [];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(studio.url);
  await until(() => page.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC');
  writer = telemetryWriter(blockPathOf(studio));
  // A live processing object never writes the same snapshot twice: the limiter's last decimal moves.
  timer = setInterval(() => writer.write({ ...snapshot, limiterGrDb: snapshot.limiterGrDb + (frame++ % 2) * 0.001 }), 1000 / 30);
  await until(() => page.evaluate(() => !window.ostrelStudio.meters.idle), 'live meters');
});

after(async () => {
  clearInterval(timer);
  if (writer) writer.close();
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

async function setSize(width, height, scale = 1) {
  if (scale !== 1) {
    // A zoomed window: fewer CSS pixels, each drawn with more device pixels.
    const zoomed = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: scale });
    zoomed.on('pageerror', (e) => problems.push(`page error (zoomed): ${e.message}`));
    await zoomed.goto(studio.url);
    await until(() => zoomed.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC (zoomed)');
    return zoomed;
  }
  await page.setViewportSize({ width, height });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page;
}

// Whether an element lies wholly inside the viewport.
const inView = (p, selector) => p.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
});

async function checkLayout(p, label) {
  const sideways = await p.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert.ok(sideways[0] <= sideways[1], `${label}: the page is ${sideways[0]} px wide in a ${sideways[1]} px window`);
  // The title bar's essentials, at the top and after scrolling to the end.
  for (const end of [false, true]) {
    await p.evaluate((toEnd) => window.scrollTo(0, toEnd ? document.documentElement.scrollHeight : 0), end);
    for (const selector of ['#bypass', '#active-preset-name', '#out-mini', '#menu-button']) {
      assert.ok(await inView(p, selector), `${label}: ${selector} is out of view${end ? ' at the end of the page' : ''}`);
    }
  }
  await p.evaluate(() => window.scrollTo(0, 0));
  // Every settings label is shown whole.
  const cut = await p.evaluate(() => [...document.querySelectorAll('.settings .control label')]
    .filter((l) => l.scrollWidth > l.clientWidth + 1 || l.getBoundingClientRect().width === 0).map((l) => l.textContent));
  assert.deepEqual(cut, [], `${label}: labels cut`);
  // Nothing of the panels pokes out at the right.
  const wide = await p.evaluate(() => [...document.querySelectorAll('.layout *, .titlebar *, .toolbar *')]
    .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5 && el.getClientRects().length)
    .map((el) => el.id || el.className || el.tagName).slice(0, 5));
  assert.deepEqual(wide, [], `${label}: elements beyond the right edge`);
}

test('every width from a phone to 4K: no sideways scrolling, the title bar in view, whole labels', async () => {
  for (const [w, h] of [[360, 740], [800, 900], [1099, 800], [1280, 800], [1920, 1080], [3840, 2160]]) {
    const p = await setSize(w, h);
    await checkLayout(p, `${w}x${h}`);
    if ([800, 1280, 1920].includes(w)) {
      await page.waitForTimeout(150);
      await p.screenshot({ path: join(artefacts, `layout-${w}x${h}.png`) });
    }
  }
  // 200 % zoom of a 1280 x 800 window.
  const zoomed = await setSize(640, 400, 2);
  try {
    await checkLayout(zoomed, '1280x800 at 200 %');
    await zoomed.screenshot({ path: join(artefacts, 'layout-1280x800-zoom200.png') });
  } finally {
    // The zoomed page replaced this one (one page per studio): load it again.
    await zoomed.close();
    await page.setViewportSize({ width: 1280, height: 800 });
    const syncs = await page.evaluate(() => window.ostrelStudio.stateSyncCount);
    await page.reload();
    await until(() => page.evaluate((n) => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0 && !window.ostrelStudio.meters.idle, syncs), 'the page back');
  }
});

test('keyboard focus never slides the page sideways on a phone', async () => {
  const p = await setSize(360, 740);
  await p.locator('#bypass').focus();
  // Down through the page and back up (going up is where a sticky bar can cover the focus).
  for (let i = 0; i < 120; i++) {
    await p.keyboard.press(i < 80 ? 'Tab' : 'Shift+Tab');
    const x = await p.evaluate(() => [window.scrollX, document.documentElement.scrollLeft, document.body.scrollLeft,
      document.activeElement.id || document.activeElement.textContent]);
    assert.deepEqual(x.slice(0, 3), [0, 0, 0], `scrolled sideways at ${x[3]}`);
    // Nor does the focused control hide under the sticky title bar.
    const under = await p.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el.closest('.titlebar') || el.closest('dialog')) return null;
      const r = el.getBoundingClientRect();
      const bar = document.querySelector('.titlebar').getBoundingClientRect().bottom;
      return r.top < bar - 1 ? `${el.id || el.dataset.path || el.textContent} at ${r.top} under ${bar}` : null;
    });
    assert.equal(under, null, 'focus hidden under the title bar');
  }
  await setSize(1280, 800);
});

test('settings sections fold away and back', async () => {
  const p = await setSize(1280, 800);
  const fold = p.locator('[data-group=color] .group-fold');
  const drive = p.locator('[data-path="color.driveDb"]');
  assert.equal(await fold.getAttribute('aria-expanded'), 'true');
  assert.ok(await drive.isVisible());
  await fold.click();
  assert.equal(await fold.getAttribute('aria-expanded'), 'false');
  assert.ok(await drive.isHidden());
  // The group's on/off switch stays reachable in its heading.
  assert.ok(await p.locator('[data-group=color] legend input[type=checkbox]').isVisible());
  await fold.press('Enter');
  assert.ok(await drive.isVisible());
});

test('Bypass looks pressed under the pointer as well', async () => {
  const p = await setSize(1280, 800);
  const bypass = p.locator('#bypass');
  const look = () => bypass.evaluate((el) => getComputedStyle(el).backgroundColor);
  await p.mouse.move(5, 300);
  const idleUnpressed = await look();
  await bypass.hover();
  const hoveredUnpressed = await look();
  await bypass.click();
  await until(async () => (await bypass.getAttribute('aria-pressed')) === 'true', 'pressed');
  const hoveredPressed = await look();
  await p.mouse.move(5, 300);
  const idlePressed = await look();
  assert.equal(hoveredPressed, idlePressed, 'the pressed look survives the hover');
  assert.notEqual(hoveredPressed, hoveredUnpressed);
  assert.notEqual(idlePressed, idleUnpressed);
  await bypass.click();
  await until(async () => (await bypass.getAttribute('aria-pressed')) === 'false', 'released');
});

// The colour of one canvas pixel at CSS coordinates of the canvas.
const pixelAt = (p, selector, x, y) => p.evaluate(([sel, px, py]) => {
  const c = document.querySelector(sel);
  const scale = c.width / c.clientWidth;
  const copy = new OffscreenCanvas(c.width, c.height).getContext('2d', { willReadFrequently: true });
  copy.drawImage(c, 0, 0);
  const d = copy.getImageData(Math.round(px * scale), Math.round(py * scale), 1, 1).data;
  return [d[0], d[1], d[2]];
}, [selector, x, y]);
const lit = ([r, g, b]) => r + g + b > 200;
const readout = async (p, name) => {
  const text = await p.locator('#meter-readouts').evaluate((dl, n) => {
    const dt = [...dl.querySelectorAll('dt')].find((d) => d.textContent === n);
    return dt ? dt.nextElementSibling.textContent : null;
  }, name);
  return text;
};

test('gain reduction stands on its own 0-24 dB scale and reads zero while bypassed', async () => {
  const p = await setSize(1280, 800);
  await p.waitForTimeout(200);
  const geometry = () => p.evaluate(() => {
    const m = window.ostrelStudio.meters;
    const bar = m.L.bars.find((b) => b.key === 'compressorGrDb');
    return { x: bar.x + m.L.barW / 2, y: [3.8, 5.8].map((db) => m.L.yReduction(db)), marks: m.L.marks };
  });
  const g = await geometry();
  // 4.8 dB of reduction: lit down to the 3.8 dB point of its scale, dark at 5.8 dB.
  assert.ok(lit(await pixelAt(p, '#meter-canvas', g.x, g.y[0])), 'the reduction bar reaches 3.8 dB');
  assert.ok(!lit(await pixelAt(p, '#meter-canvas', g.x, g.y[1])), 'the reduction bar stops before 5.8 dB');
  // Each scale keeps its 0 mark and a few others at this size.
  for (const [scale, marks] of Object.entries(g.marks)) {
    assert.ok(marks.includes(0) && marks.length >= 4, `${scale} scale marks: ${marks}`);
  }
  assert.equal(await readout(p, 'Compressor'), '\u22124.8 dB');

  await p.locator('#bypass').click();
  await until(async () => (await readout(p, 'Compressor')) === '0.0 dB', 'zero reduction while bypassed');
  assert.equal(await readout(p, 'Limiter'), '0.0 dB');
  assert.ok(await p.locator('#meter-bypassed').isVisible());
  await p.waitForTimeout(100);
  const x = await geometry();
  assert.ok(!lit(await pixelAt(p, '#meter-canvas', x.x, x.y[0])), 'no reduction bar while bypassed');
  await p.locator('#bypass').click();
  await until(async () => (await readout(p, 'Compressor')) === '\u22124.8 dB', 'the reduction back after bypass');
});

test('the correlation bar and its number come from the same snapshot', async () => {
  const p = await setSize(1280, 800);
  const values = [-0.8, -0.35, 0.1, 0.45, 0.9];
  let k = 0;
  const moving = setInterval(() => { snapshot.correlation = values[k++ % values.length]; }, 20);
  try {
    for (let i = 0; i < 12; i++) {
      await p.waitForTimeout(37);
      // The bar's end, read from the canvas in the same task as the number.
      const seen = await p.evaluate(() => {
        const m = window.ostrelStudio.meters;
        const c = m.canvas;
        const scale = c.width / m.width;
        const y = Math.round((m.L.cy + m.L.ch / 2) * scale);
        const row = new OffscreenCanvas(c.width, c.height).getContext('2d', { willReadFrequently: true });
        row.drawImage(c, 0, 0);
        const d = row.getImageData(0, y, c.width, 1).data;
        const litAt = (x) => d[4 * x] + d[4 * x + 1] + d[4 * x + 2] > 250;
        const mid = Math.round(m.L.mid * scale);
        let lo = mid, hi = mid;
        while (lo > 0 && litAt(lo - 1)) lo--;
        while (hi < c.width - 1 && litAt(hi + 1)) hi++;
        const half = (m.L.cx1 - m.L.cx0) / 2 * scale;
        const bar = hi - mid > mid - lo ? (hi + 1 - mid) / half : -(mid - lo) / half;
        const dd = [...document.querySelectorAll('#meter-readouts dt')].find((x) => x.textContent === 'Correlation').nextElementSibling;
        return { bar, text: dd.textContent };
      });
      const number = Number(seen.text.replace('\u2212', '-'));
      assert.ok(Math.abs(seen.bar - number) < 0.03, `bar ${seen.bar.toFixed(3)}, number ${seen.text}`);
    }
  } finally {
    clearInterval(moving);
    snapshot.correlation = 0.6;
  }
});

test('input and output spectra in their own colours, with a legend and a dB scale', async () => {
  const p = await setSize(1280, 800);
  await p.waitForTimeout(150);
  const spots = await p.evaluate(() => {
    const g = window.ostrelStudio.graph;
    return { input: [g.xBin(12), g.ySpectrum(-40)], output: [g.xBin(50), g.ySpectrum(-40)] };
  });
  const input = await pixelAt(p, '#eq-spectra', ...spots.input);
  const output = await pixelAt(p, '#eq-spectra', ...spots.output);
  // Amber against teal: red leads in the input, green and blue in the output.
  assert.ok(input[0] > input[2] + 15 && input[0] >= input[1], `input colour ${input}`);
  assert.ok(output[1] > output[0] + 15 && output[2] > output[0], `output colour ${output}`);
  const legend = await p.locator('.legend').textContent();
  for (const word of ['Input spectrum', 'Output spectrum', 'EQ curve']) assert.ok(legend.includes(word), legend);
  // The spectrum's scale sits in the right margin, clear of the plot.
  const margin = await p.evaluate(() => { const g = window.ostrelStudio.graph; return g.width - g.plot.r; });
  assert.ok(margin >= 24, `right margin ${margin}`);
});

test('no console errors or warnings', async () => {
  await probe(studio, 'read-config');
  assert.deepEqual(problems, []);
});
