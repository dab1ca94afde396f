// Telemetry values that are not numbers, written into the block by the stand-in processing object
// (any user may write the block): every TELEMETRY message the page receives is JSON, and the page
// goes on drawing the meters and spectra whose values are numbers.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, launchBrowser, probe, requireBrowser, startStudio, watchConsole } from './studio_harness.mjs';

await requireBrowser();
let studio;
let browser;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

test('a meter or spectrum bin that is NaN or infinite leaves the other values drawn', async () => {
  const page = await browser.context.newPage();
  const errors = watchConsole(page);
  const received = [];
  page.on('websocket', (ws) =>
    ws.on('framereceived', (frame) => {
      if (typeof frame.payload === 'string' && frame.payload.includes('"TELEMETRY"')) received.push(frame.payload);
    }),
  );
  await page.goto(studio.url);
  await page.waitForSelector('#status[data-status="open"]');

  const fields = [
    'inputPeakRight=0.25',
    'outputPeakLeft=0.9',
    'outputPeakRight=0.8',
    'compressorGrDb=6',
    'smartHeadroomDb=-3',
    'smartMakeupDb=1.5',
    'correlation=0.7',
    'spectrum=1',
  ];
  let n = 0;
  for (const bad of ['nan', 'inf', '-inf']) {
    // A bad meter and a bad bin at once; the limiter reading moves so that no snapshot repeats.
    const before = received.length;
    await probe(
      studio,
      'write-telemetry',
      ...fields,
      `inputPeakLeft=${bad}`,
      `spectrumInDb.5=${bad}`,
      `spectrumOutDb.63=${bad}`,
      `limiterGrDb=${2 + n++ * 0.001}`,
    );
    await eventually(async () => received.length > before, { what: `a TELEMETRY message with ${bad}` });
    const text = await page.locator('#meter-readouts').textContent();
    await eventually(async () => (await page.locator('#meter-readouts').textContent()).includes('Compressor−6.0 dB'), {
      what: `the readouts drawn with ${bad} in the block (now: ${text})`,
    });
    const readouts = await page.locator('#meter-readouts').textContent();
    assert.match(readouts, /Out L \/ R dBFS−0\.9 \/ −1\.9/);
    assert.match(readouts, /Correlation\+0\.70/);
    assert.match(readouts, /Makeup\+1\.5 dB/);
  }
  for (const payload of received) {
    const message = JSON.parse(payload); // throws on text that is not JSON
    assert.equal(message.type, 'TELEMETRY');
  }
  const last = JSON.parse(received.at(-1));
  assert.equal(last.inputPeakLeft, null);
  assert.equal(last.spectrumInDb[5], null);
  assert.equal(last.spectrumInDb[4], -86);
  assert.deepEqual(errors, []);
  await page.close();
});
