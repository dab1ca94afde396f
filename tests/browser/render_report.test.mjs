// The renderer's HTML report in chromium: a render of the generated test programme to -14 LUFS;
// the page loads nothing but itself, draws its three charts with data inside their plots, shows the
// figures of the JSON report, fits a narrow window, and logs no error. Screenshots are kept in the
// artefacts folder.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launchBrowser, requireBrowser, watchConsole } from "./studio_harness.mjs";

await requireBrowser();
const render = process.env.OSTREL_RENDER;
if (!render) throw new Error("OSTREL_RENDER is not set");
let dir;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "ostrel-report-"));
  execFileSync(render, ["--generate-test-signal", "--seconds", "32", join(dir, "programme.wav")]);
  execFileSync(render, ["--target-lufs", "-14", "--report", join(dir, "report.html"), "--report",
    join(dir, "report.json"), join(dir, "programme.wav"), join(dir, "master.wav")]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("the report is one self-contained page with its charts and figures", async () => {
  const page = await browser.context.newPage();
  const errors = watchConsole(page);
  const url = pathToFileURL(join(dir, "report.html")).href;
  const requests = [];
  page.on("request", (request) => requests.push(request.url()));
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.goto(url);
  assert.deepEqual(requests, [url], "the page asks for nothing but itself");

  // Three charts; every line has points, and they lie inside the chart's view.
  assert.equal(await page.locator("figure svg").count(), 3);
  const lines = await page.$$eval("figure", (figures) => figures.map((figure) => {
    const [, , width, height] = figure.querySelector("svg").getAttribute("viewBox").split(" ").map(Number);
    return {
      title: figure.querySelector("figcaption").textContent,
      polylines: [...figure.querySelectorAll("polyline")].map((line) => {
        const points = line.getAttribute("points").trim().split(/\s+/).map((p) => p.split(",").map(Number));
        return { count: points.length, inside: points.every(([x, y]) => x >= 0 && x <= width && y >= 0 && y <= height) };
      }),
    };
  }));
  assert.deepEqual(lines.map((f) => f.polylines.length), [4, 2, 2], JSON.stringify(lines.map((f) => f.title)));
  for (const figure of lines) {
    for (const line of figure.polylines) {
      assert.ok(line.count >= 2, `${figure.title}: a line with ${line.count} points`);
      assert.ok(line.inside, `${figure.title}: a line leaves its chart`);
    }
  }
  // The loudness lines span the programme: 32 s at one point per 100 ms.
  assert.ok(lines[0].polylines.every((line) => line.count >= 300), "the loudness lines cover the programme");

  // The figures are those of the JSON report, and the target's outcome is told.
  const report = JSON.parse(readFileSync(join(dir, "report.json"), "utf8"));
  const table = await page.locator("table.figures").textContent();
  for (const side of ["input", "output"])
    for (const key of ["integratedLufs", "truePeakDbtp"])
      assert.ok(table.includes(report.loudness[side][key].toFixed(2)), `${side} ${key} ${report.loudness[side][key]}`);
  const verdict = await page.locator(".verdict").textContent();
  assert.match(verdict, report.target.reached ? /reached/ : /fell short by [0-9.]+ LU/);

  const artefacts = process.env.OSTREL_ARTEFACTS;
  if (artefacts) {
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, "render-report.png"), fullPage: true });
  }

  // A phone-sized window: nothing runs off to the side.
  await page.setViewportSize({ width: 400, height: 800 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a 400 px window`);
  if (artefacts) await page.screenshot({ path: join(artefacts, "render-report-narrow.png"), fullPage: true });
  assert.deepEqual(errors, []);
});
