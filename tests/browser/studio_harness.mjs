// Helpers of the browser tests: a studio on a throw-away stand-in machine, Debian's chromium driven
// by playwright-core, and the block probe that plays the processing object.
//
//   const studio = await startStudio();        // { url, port, secret, env, dir, stop() }
//   const browser = await launchBrowser();     // { context, close() }
//   const page = await browser.context.newPage();
//   const errors = watchConsole(page);          // console errors and page errors, collected
//   await probe(studio, "write-telemetry", "inputPeakLeft=0.5");
//   const config = JSON.parse(await probe(studio, "read-config"));
//
// The programs come from the environment CTest sets: OSTREL_STUDIO and OSTREL_BLOCK_PROBE. When
// chromium or playwright-core is missing (scripts/setup installs both) the test exits with 77,
// which CTest reports as skipped.
import { execFile, spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, delimiter } from "node:path";
import { createInterface } from "node:readline";

export const SKIP = 77;

export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    const candidate = join(dir, name);
    if (dir && existsSync(candidate)) return candidate;
  }
  return null;
}

async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch {
    return null;
  }
}

export async function requireBrowser() {
  const chromium = findOnPath("chromium");
  const playwright = await loadPlaywright();
  if (!chromium || !playwright) {
    console.log(`# skipped: ${!chromium ? "chromium" : "playwright-core"} is not installed (run scripts/setup)`);
    process.exit(SKIP);
  }
  return { chromiumPath: chromium, playwright };
}

export async function startStudio(args = ["--tray"]) {
  const program = process.env.OSTREL_STUDIO;
  if (!program) throw new Error("OSTREL_STUDIO is not set");
  const dir = mkdtempSync(join(tmpdir(), "ostrel-browser-"));
  for (const sub of ["root", "ProgramData", "config", "run"]) mkdirSync(join(dir, sub));
  chmodSync(join(dir, "run"), 0o700);
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    OSTREL_SYSTEM_ROOT: join(dir, "root"),
    ProgramData: join(dir, "ProgramData"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_RUNTIME_DIR: join(dir, "run"),
  });
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the studio printed no URL: ${stderr}`)), 10000);
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => { clearTimeout(timer); resolve(line.trim()); });
    child.once("exit", (code) => { clearTimeout(timer); reject(new Error(`the studio ended with ${code}: ${stderr}`)); });
  });
  const parsed = new URL(url);
  const studio = {
    url, env, dir, child,
    port: Number(parsed.port),
    secret: parsed.pathname.split("/")[1],  // http://127.0.0.1:<port>/<secret>/index.html
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await ended;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return studio;
}

export async function launchBrowser() {
  const { chromiumPath, playwright } = await requireBrowser();
  const userDataDir = mkdtempSync(join(tmpdir(), "ostrel-chromium-"));
  const args = [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await playwright.chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath, headless: true, args,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

export function watchConsole(page) {
  const errors = [];
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
  page.on("pageerror", (error) => errors.push(String(error)));
  return errors;
}

export function probe(studio, ...args) {
  const program = process.env.OSTREL_BLOCK_PROBE;
  if (!program) throw new Error("OSTREL_BLOCK_PROBE is not set");
  return new Promise((resolve, reject) => {
    execFile(program, args, { env: studio.env }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${program} ${args.join(" ")}: ${stderr || error.message}`));
      else resolve(stdout);
    });
  });
}

// Polls check() until it returns a truthy value or the time is up.
export async function eventually(check, { timeoutMs = 5000, intervalMs = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export { execFileSync };
