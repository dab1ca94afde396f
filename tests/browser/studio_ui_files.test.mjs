// Preset files without a desktop file chooser (no display, no OSTREL_FILE_CHOOSER), against a real
// studio in Chromium: Export downloads the file through the studio's server, Import takes a file
// from the page's own file input and uploads it, and every failure names its reason. The upload and
// download addresses are as locked as the page.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { requireBrowser, startStudio } from './studio_harness.mjs';
import { until } from './studio_ui_support.mjs';

const { chromiumPath, playwright } = await requireBrowser();
const artefacts = process.env.OSTREL_ARTEFACTS;
assert.ok(artefacts, 'OSTREL_ARTEFACTS must be set');
mkdirSync(artefacts, { recursive: true });

let studio, browser, page;
const problems = [];

before(async () => {
  delete process.env.OSTREL_FILE_CHOOSER;
  studio = await startStudio();
  const args = [];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, args });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(studio.url);
  await until(() => page.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0), 'STATE_SYNC');
});

after(async () => {
  if (browser) await browser.close();
  if (studio) await studio.stop();
});

async function toastAfter(action) {
  await page.locator('#toast').evaluate((el) => { el.hidden = true; });
  await action();
  return until(async () => (await page.locator('#toast').isVisible()) && page.locator('#toast').textContent(), 'a toast');
}
const presets = () => page.evaluate(() => window.ostrelStudio.presets);

test('Export downloads the preset file from the page', async () => {
  await page.locator('#preset-list [role=option]', { hasText: 'Live Punch' }).click();
  const downloaded = page.waitForEvent('download');
  const text = await toastAfter(() => page.locator('#preset-export').click());
  const download = await downloaded;
  assert.equal(download.suggestedFilename(), 'Live Punch.ostrelpreset');
  const file = join(studio.dir, 'downloaded.ostrelpreset');
  await download.saveAs(file);
  const preset = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(preset.format, 'ostrel-pro-preset');
  assert.equal(preset.name, 'Live Punch');
  const stored = (await presets()).find((p) => p.id === 'live-punch').config;
  assert.equal(preset.config.compressor.ratio, stored.compressor.ratio);
  assert.equal(text, 'Exported “Live Punch” as the download Live Punch.ostrelpreset');
});

test('Import takes a file from the page\'s own file input', async () => {
  const file = join(studio.dir, 'From Page.ostrelpreset');
  const preset = JSON.parse(readFileSync(join(studio.dir, 'downloaded.ostrelpreset'), 'utf8'));
  preset.name = 'From Page';
  preset.config.output.outputGainDb = -7.5;
  writeFileSync(file, '\ufeff' + JSON.stringify(preset));
  const chooser = page.waitForEvent('filechooser');
  const text = await toastAfter(async () => {
    await page.locator('#preset-import').click();
    await (await chooser).setFiles(file);
  });
  assert.equal(text, 'Imported “From Page” from From Page.ostrelpreset');
  const imported = (await presets()).find((p) => p.name === 'From Page');
  assert.ok(imported && imported.custom, 'the preset is stored');
  assert.equal(imported.config.output.outputGainDb, -7.5);
  assert.equal(await page.evaluate(() => window.ostrelStudio.activePresetId), imported.id);
  await page.screenshot({ path: join(artefacts, 'import-from-page-1280x800.png') });
});

test('a failed import names its reason', async () => {
  const cases = [
    ['empty.json', '', 'Import failed: empty.json: the file is empty'],
    ['notes.json', 'these are not presets', 'Import failed: notes.json: it holds no usable preset'],
    ['huge.json', ' '.repeat(2 * 1024 * 1024 + 1), 'Import failed: huge.json: the file is larger than 2 MiB'],
  ];
  for (const [name, content, expected] of cases) {
    const file = join(studio.dir, name);
    writeFileSync(file, content);
    const chooser = page.waitForEvent('filechooser');
    const text = await toastAfter(async () => {
      await page.locator('#preset-import').click();
      await (await chooser).setFiles(file);
    });
    assert.equal(text, expected);
    assert.ok(await page.locator('#toast.error').isVisible(), `${name}: shown as an error`);
  }
});

test('the upload and download addresses are locked like the page', async () => {
  const base = new URL('./', studio.url);
  const origin = `http://127.0.0.1:${studio.port}`;
  const post = (url, headers, body = '{}') => fetch(url, { method: 'POST', headers, body }).then(async (r) => [r.status, (await r.text()).trim()]);
  // Another path, no Origin, another site's Origin: refused before anything is read as a preset.
  assert.equal((await post(new URL('/upload?name=x.json', origin), { Origin: origin }))[0], 403);
  assert.equal((await post(new URL('upload?name=x.json', base), {}))[0], 403);
  assert.equal((await post(new URL('upload?name=x.json', base), { Origin: 'http://example.com' }))[0], 403);
  // The page's own upload of more than 2 MiB is refused by the server as well.
  const [status, text] = await page.evaluate(async () => {
    const r = await fetch(new URL('upload?name=big.json', location.href), { method: 'POST', body: 'x'.repeat(2 * 1024 * 1024 + 1) });
    return [r.status, (await r.text()).trim()];
  }).catch((e) => [0, String(e)]);
  assert.ok(status === 413 && text === 'The file is larger than 2 MiB.' || status === 0, `${status} ${text}`);
  // Downloads exist only while offered, below the secret path.
  assert.equal((await fetch(new URL('download/0123456789abcdef0123456789abcdef', base))).status, 404);
  assert.equal((await fetch(new URL('/download/0123456789abcdef0123456789abcdef', origin))).status, 403);
});

test('no console errors or warnings', () => {
  // The refused upload above is the test's own request, not the page's: the server answers it
  // before the body is read, which the browser may see as a reset connection.
  assert.deepEqual(problems.filter((p) => !/Failed to load resource: (the server responded with a status of 413|net::ERR_CONNECTION_RESET)/.test(p)), []);
});
