// The page when its studio goes away, against a real studio in Chromium: Exit Studio from the
// page's menu ends the studio, the page then says so and how to start it again, clears what was
// live, and reconnects by itself when the studio is started again (same port, same session); a page
// replaced by another one stays closed and says why.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { probe, requireBrowser, startStudio } from './studio_harness.mjs';
import { blockPathOf, restartStudio, telemetryWriter, until } from './studio_ui_support.mjs';

const { chromiumPath, playwright } = await requireBrowser();
const artefacts = process.env.OSTREL_ARTEFACTS;
assert.ok(artefacts, 'OSTREL_ARTEFACTS must be set');
mkdirSync(artefacts, { recursive: true });

let studio, again, browser, page;
const problems = [];
const syncs = () => page.evaluate(() => window.ostrelStudio.stateSyncCount);

before(async () => {
  studio = await startStudio();
  const args = [];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(studio.url);
  await until(() => page.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC');
});

after(async () => {
  if (again) await again.stop();
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

test('Exit Studio ends the studio; the page says so, clears the live chips and comes back with it', async () => {
  // Live first: a processing object's telemetry lights the chips.
  const writer = telemetryWriter(blockPathOf(studio));
  let n = 0;
  const timer = setInterval(() => writer.write({ outputPeakLeft: 0.5 + (n++ % 2) * 1e-3, outputPeakRight: 0.4, sampleRate: 44100 }), 33);
  try {
    await until(async () => (await page.locator('#chip-apo').textContent()) === 'Processing active', 'live chips');
    assert.equal(await page.locator('#chip-format').textContent(), '44100 Hz · 2 ch');
    await until(() => page.evaluate(() => window.ostrelStudio.ab !== undefined), 'the page ready');

    const exited = new Promise((resolve) => studio.child.once('exit', resolve));
    await page.locator('#menu-button').click();
    await page.locator('#studio-menu [role=menuitem]', { hasText: 'Exit Studio' }).click();
    await exited;
  } finally {
    clearInterval(timer);
    writer.close();
  }
  const banner = page.locator('#offline-banner');
  await until(() => banner.isVisible(), 'the banner');
  const text = await banner.textContent();
  assert.match(text, /^The studio was closed from this page\. Start it again with '.*\/OstrelProStudio'; this page reconnects by itself/);
  for (const [chip, shown] of [['#chip-apo', 'Processing —'], ['#chip-format', '— Hz · — ch'], ['#chip-block', 'Block —']]) {
    assert.equal(await page.locator(chip).textContent(), shown, chip);
    assert.equal(await page.locator(chip).getAttribute('data-state'), 'off', `${chip} is not green`);
  }
  await until(() => page.locator('#meter-idle').isVisible(), 'idle meters');
  assert.equal(await page.locator('#meter-idle').textContent(), 'No meter data — the studio is not connected.');
  assert.ok(await page.locator('#bypass').isDisabled(), 'changes wait');
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(artefacts, 'offline-studio-gone-1280x800.png') });

  // The studio started again (as the banner says) takes the same address: the page is back.
  const before = await syncs();
  again = await restartStudio(studio);
  assert.equal(new URL(again.url).port, String(studio.port), 'the same port');
  await until(async () => (await syncs()) > before, 'a STATE_SYNC from the new studio', 12000);
  await until(() => banner.isHidden(), 'the banner gone');
  assert.equal(await page.locator('#status').textContent(), 'Connected');
  // And it works: a change reaches the new studio's block.
  await page.locator('#bypass').click();
  await until(async () => JSON.parse(await probe(studio, 'read-config')).output.bypass === true, 'bypass through the new studio');
  await page.locator('#bypass').click();
});

test('a studio that goes away without a word: the page says it is not running', async () => {
  const ended = new Promise((resolve) => again.child.once('exit', resolve));
  again.child.kill('SIGKILL');
  await ended;
  const banner = page.locator('#offline-banner');
  await until(() => banner.isVisible(), 'the banner');
  assert.match(await banner.textContent(), /^The studio is not running or cannot be reached\. Start it again with '/);
  again = await restartStudio(studio);
  const before = await syncs();
  await until(async () => (await syncs()) > before, 'back again', 12000);
});

test('a page replaced by another one stays closed and says why', async () => {
  const second = await browser.newPage({ viewport: { width: 800, height: 600 } });
  second.on('pageerror', (e) => problems.push(`second page: ${e.message}`));
  await second.goto(again.url);
  await until(() => second.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'the second page');
  const banner = page.locator('#offline-banner');
  await until(() => banner.isVisible(), 'the first page\'s banner');
  assert.match(await banner.textContent(), /^This page was replaced by a studio page opened later/);
  assert.equal(await page.locator('#status').textContent(), 'Disconnected');
  const count = await syncs();
  await page.waitForTimeout(1500);
  assert.equal(await syncs(), count, 'no reconnection');
  await second.close();
});

test('no page errors', () => {
  assert.deepEqual(problems, []);
});
