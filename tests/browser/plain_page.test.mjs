// The plain page in chromium against a running studio: READY brings STATE_SYNC, a change in the page
// reaches the shared block, TELEMETRY written into the block reaches the page, presets are saved, and
// nothing is logged as an error.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { eventually, launchBrowser, probe, requireBrowser, startStudio, watchConsole } from "./studio_harness.mjs";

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

test("the plain page speaks the whole protocol with the studio", async () => {
  const page = await browser.context.newPage();
  const errors = watchConsole(page);
  await page.goto(studio.url.replace("/index.html", "/plain.html"));

  // READY on connection brings STATE_SYNC: presets listed, the active one marked.
  await page.waitForSelector('#status[data-status="open"]');
  await page.waitForFunction(() => document.querySelector("#activePreset").textContent === "signature");
  assert.equal(await page.locator("#presets tr").count(), 5);
  assert.equal(await page.locator("#ipcFileBacked").textContent(), "true");

  // A control of the form reaches the record in the block.
  const gain = page.locator('input[data-path="output.outputGainDb"]');
  await gain.fill("-3.5");
  await gain.dispatchEvent("change");
  await eventually(async () => JSON.parse(await probe(studio, "read-config")).output.outputGainDb === -3.5,
    { what: "the output gain in the block" });
  assert.equal(await page.locator("#activePreset").textContent(), "custom");

  // Telemetry written by the stand-in processing object reaches the page.
  await probe(studio, "write-telemetry", "inputPeakLeft=0.625", "limiterGrDb=-1.25", "spectrum=1");
  await page.waitForFunction(() => document.querySelector('[data-telemetry="inputPeakLeft"]')?.textContent === "0.6250");
  assert.equal(await page.locator('[data-telemetry="limiterGrDb"]').textContent(), "-1.2500");
  assert.equal(await page.locator('[data-telemetry="spectrumBins"]').textContent(), "64 in, 64 out");

  // A saved preset comes back in STATE_SYNC and the result is shown.
  await page.fill("#presetName", "Browser Preset");
  await page.click("#savePreset");
  await page.waitForFunction(() => document.querySelector("#ioResult").textContent.startsWith("save: ok"));
  assert.equal(await page.locator("#presets tr").count(), 6);

  // Applying a built-in preset from the page publishes it.
  await page.locator('#presets tr[data-preset-id="signature"] button').first().click();
  await page.waitForFunction(() => document.querySelector("#activePreset").textContent === "signature");
  await eventually(async () => JSON.parse(await probe(studio, "read-config")).output.outputGainDb !== -3.5,
    { what: "the preset's output gain in the block" });

  // Bypass from the page.
  await page.check("#bypass");
  await eventually(async () => JSON.parse(await probe(studio, "read-config")).output.bypass === true,
    { what: "bypass in the block" });

  assert.deepEqual(errors, []);
  await page.close();
});

test("the start page is served and a second page replaces the first", async () => {
  const first = await browser.context.newPage();
  const errors = watchConsole(first);
  await first.goto(studio.url);
  await first.waitForSelector('#status[data-status="open"]');
  const second = await browser.context.newPage();
  await second.goto(studio.url);
  await second.waitForSelector('#status[data-status="open"]');
  // The replaced page is told so and does not come back.
  await first.waitForSelector('#status[data-status="closed"]');
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(await first.locator("#status").getAttribute("data-status"), "closed");
  assert.deepEqual(errors, []);
});
