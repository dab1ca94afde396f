// The page's secret stays with the studio. Chromium opens the private redirect file, as the desktop
// would, and lands on the page; the page then reaches another local server on another loopback port
// (subresources, a request with credentials, a beacon, a frame, a link that redirects), which must
// never see the secret: not in a path, a Referer, a cookie or any other header. No process's command
// line carries it either.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { eventually, launchBrowser, requireBrowser, startStudio, watchConsole } from "./studio_harness.mjs";

await requireBrowser();
let studio;
let browser;
let other;

// A server of "another user": records every request it is sent.
async function startRecorder() {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push({ method: request.method, url: request.url, headers: request.headers });
    if (request.url.startsWith("/redirect")) {
      response.writeHead(302, { Location: "/landed" });
      return response.end();
    }
    const type = request.url.endsWith(".css") ? "text/css" : request.url.endsWith(".js") ? "text/javascript" : "text/html";
    response.writeHead(200, { "Content-Type": type });
    response.end(type === "text/html" ? "<!doctype html><title>other</title>" : "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    seen,
    port: server.address().port,
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Pids whose command line holds text.
function processesCarrying(text) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let cmdline = "";
    try {
      cmdline = readFileSync(`/proc/${name}/cmdline`, "latin1");
    } catch {
      continue;  // ended meanwhile
    }
    if (cmdline.includes(text)) found.push(`${name}: ${cmdline.replaceAll("\0", " ")}`);
  }
  return found;
}

before(async () => {
  other = await startRecorder();
  studio = await startStudio();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
  await other?.close();
});

test("the secret reaches no other server and no command line", async () => {
  // The private redirect file the desktop is given: mode 0600 in the private runtime folder.
  const run = join(studio.dir, "run");
  const folder = readdirSync(run).find((name) => name.startsWith("ostrelpro-"));
  assert.ok(folder, "no private runtime folder");
  const redirect = join(run, folder, "open-studio.html");
  assert.equal(statSync(join(run, folder)).mode & 0o777, 0o700);
  assert.equal(statSync(redirect).mode & 0o777, 0o600);

  const page = await browser.context.newPage();
  const errors = watchConsole(page);
  await page.goto(pathToFileURL(redirect).href);
  await page.waitForURL(studio.url);
  await page.waitForSelector('#status[data-status="open"]');

  // Everything a page can make a browser send to another server.
  await page.evaluate((origin) => {
    const add = (tag, attributes) => {
      const element = document.createElement(tag);
      Object.assign(element, attributes);
      document.body.append(element);
    };
    add("img", { src: `${origin}/image.png` });
    add("link", { rel: "stylesheet", href: `${origin}/style.css` });
    add("script", { src: `${origin}/script.js` });
    add("iframe", { src: `${origin}/frame.html` });
    fetch(`${origin}/fetch`, { mode: "no-cors", credentials: "include" }).catch(() => {});
    navigator.sendBeacon(`${origin}/beacon`, "x");
    add("a", { id: "away", href: `${origin}/redirect`, textContent: "elsewhere" });
    document.getElementById("away").style.cssText = "position:fixed;left:0;top:0;z-index:99999;background:#fff";
  }, other.origin);
  for (const path of ["/image.png", "/style.css", "/script.js", "/frame.html", "/fetch", "/beacon"]) {
    await eventually(() => other.seen.some((r) => r.url === path), { what: `the other server to see ${path}` });
  }
  // A link that leaves the page and is redirected.
  await page.click("#away");
  await page.waitForURL(`${other.origin}/landed`);
  assert.ok(other.seen.some((r) => r.url === "/redirect"));
  assert.ok(other.seen.some((r) => r.url === "/landed"));

  for (const request of other.seen) {
    const text = JSON.stringify(request);
    assert.ok(!text.includes(studio.secret), `the other server saw the secret: ${text}`);
    assert.equal(request.headers.cookie, undefined, `a cookie reached the other server: ${text}`);
  }
  // The browser has the page's address; its command lines do not, nor does any other process's.
  assert.deepEqual(processesCarrying(studio.secret), []);
  assert.deepEqual(errors.filter((e) => !e.includes(other.origin)), []);
  await page.close();
});

test("the page's files and socket are refused without the secret", async () => {
  const page = await browser.context.newPage();
  const base = `http://127.0.0.1:${studio.port}`;
  for (const path of ["/index.html", "/bridge.js", `/index.html?token=${studio.secret}`]) {
    const response = await page.goto(base + path);
    assert.equal(response.status(), 403, path);
  }
  // A socket without the secret path is refused; one beside the page opens.
  await page.goto(studio.url);
  const outcome = await page.evaluate(async (host) => {
    const tryOpen = (url) => new Promise((resolve) => {
      const ws = new WebSocket(url);
      ws.onopen = () => { ws.close(); resolve("open"); };
      ws.onerror = () => resolve("refused");
    });
    return [await tryOpen(`ws://${host}/ws`), await tryOpen(new URL("ws", location.href).href.replace("http", "ws"))];
  }, `127.0.0.1:${studio.port}`);
  assert.deepEqual(outcome, ["refused", "open"]);
  await page.close();
});
