// The whole system live, as ./scripts/run brings it up, on a private PipeWire server with its
// PulseAudio service: a known signal played by paplay and by pw-play to the default sink, the
// studio's page in Chromium applying bypass and a preset, and what reaches the real sink checked
// against the input (bypass: the same bits) and against an offline render of it (the preset); then
// ./scripts/run stop gives the default sink back, the sound is dry and nothing of the system runs.
//
// Programs come from the environment CTest sets (OSTREL_BIN, OSTREL_RUN, OSTREL_PRIVATE_PIPEWIRE).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { findOnPath, launchBrowser, requireBrowser, SKIP } from '../browser/studio_harness.mjs';
import { readWav, writeWav, exactMatch, rmsDb, soundingRange } from './sound.mjs';

const bin = process.env.OSTREL_BIN;
const runScript = process.env.OSTREL_RUN;
const privatePipeWire = process.env.OSTREL_PRIVATE_PIPEWIRE;
const artefacts = process.env.OSTREL_ARTEFACTS;
if (!bin || !runScript || !privatePipeWire)
  throw new Error('OSTREL_BIN, OSTREL_RUN and OSTREL_PRIVATE_PIPEWIRE must be set');
const missing = [
  'pipewire',
  'wireplumber',
  'pipewire-pulse',
  'paplay',
  'pw-play',
  'pw-record',
  'pw-link',
  'pw-metadata',
].filter((p) => !findOnPath(p));
if (missing.length) {
  console.log(`# skipped: ${missing.join(', ')} not installed (run scripts/setup)`);
  process.exit(SKIP);
}
await requireBrowser();

const dir = mkdtempSync(join(tmpdir(), 'ostrel-e2e-'));
const root = join(dir, 'root');
const env = { ...process.env };
for (const name of [
  'DISPLAY',
  'WAYLAND_DISPLAY',
  'ProgramData',
  'PIPEWIRE_REMOTE',
  'PULSE_SERVER',
  'DBUS_SESSION_BUS_ADDRESS',
])
  delete env[name];
Object.assign(env, {
  XDG_RUNTIME_DIR: join(dir, 'run'),
  PIPEWIRE_RUNTIME_DIR: join(dir, 'run'),
  XDG_CONFIG_HOME: join(dir, 'config'),
  XDG_STATE_HOME: join(dir, 'state'),
  OSTREL_SYSTEM_ROOT: root,
  OSTREL_RUN_SKIP_BUILD: '1',
  OSTREL_RUN_BIN: bin,
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Every command and wait is bounded: a stalled sound server fails the test instead of hanging it.
const sh = (command) => execFileSync('sh', ['-c', command], { env, encoding: 'utf8', timeout: 10000 });
// The exit code of a child once it has ended, or null (after a SIGKILL) when it did not end in time.
function exitOf(child, timeoutMs) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve(null);
    }, timeoutMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(code ?? signal);
    });
  });
}
function run(program, args, { timeoutMs = 30000, env: environment = env } = {}) {
  return new Promise((resolve) => {
    execFile(program, args, { env: environment, timeout: timeoutMs, encoding: 'utf8' }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr }),
    );
  });
}
async function eventually(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}
// True while pid runs (a zombie has ended; its reaper may be slow to collect it).
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}
const pidIn = (file) => (existsSync(file) ? Number(readFileSync(file, 'utf8').trim().split(/\s+/)[0]) : 0);
function defaultSink() {
  const out = sh('pw-metadata 0 default.audio.sink 2>/dev/null || true');
  const m = out.match(/"name":"([^"]*)"/);
  return m ? m[1] : '';
}
const nodeNames = () => sh('pw-cli ls Node 2>/dev/null || true');

// Records the real sink's monitor while play() runs; returns the recording's samples.
let takes = 0;
async function recordWhile(play) {
  const out = join(dir, `take-${++takes}.wav`);
  const name = `ostrel-e2e-recorder-${takes}`;
  const recorder = spawn(
    'pw-record',
    [
      '-P',
      `{ node.name = ${name} node.autoconnect = false }`,
      '--rate',
      '48000',
      '--channels',
      '2',
      '--format',
      'f32',
      out,
    ],
    { env, stdio: 'ignore' },
  );
  await eventually(() => sh('pw-link -i').includes(`${name}:input_FR\n`), "the recorder's ports");
  sh(`pw-link test-speakers:monitor_FL ${name}:input_FL && pw-link test-speakers:monitor_FR ${name}:input_FR`);
  await play();
  await sleep(400);
  recorder.kill('SIGINT');
  assert.notEqual(await exitOf(recorder, 10000), null, 'the recorder did not end');
  return readWav(out);
}

// Starts ./scripts/run in the background and waits for the lines it prints, by their names.
let bringUp;
async function startBringUp(environment) {
  bringUp = spawn(runScript, [], { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
  const state = { lines: {}, log: '' };
  bringUp.stderr.on('data', (c) => {
    state.log += c;
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the bring-up printed no stop line: ${state.log}`)), 60000);
    createInterface({ input: bringUp.stdout }).on('line', (line) => {
      const m = line.match(/^([A-Za-z ]+): (.*)$/);
      if (m) state.lines[m[1]] = m[2];
      if (m && m[1] === 'Stop') {
        clearTimeout(timer);
        resolve();
      }
    });
    bringUp.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the bring-up ended with ${code}: ${state.log}`));
    });
  });
  return state;
}

// The page of the bring-up's studio in a new browser; page errors are collected.
async function openPage(url) {
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  await eventually(
    () => page.evaluate(() => window.ostrelStudio && window.ostrelStudio.stateSyncCount > 0),
    'STATE_SYNC',
  );
  return { page, problems };
}

let pulse, browser;
const aloneRoot = join(dir, 'root-alone');

// Should this process die, whatever the tests started is stopped after it; at the end the folder goes.
const watcher = spawn(
  'setsid',
  [
    'bash',
    '-c',
    `while kill -0 ${process.pid} 2>/dev/null; do sleep 0.5; done
  for r in '${root}' '${aloneRoot}'; do [ -d "$r" ] && OSTREL_SYSTEM_ROOT="$r" '${runScript}' stop >/dev/null 2>&1; done
  kill $(cat '${dir}/pulse.pid' 2>/dev/null) 2>/dev/null
  '${privatePipeWire}' stop '${dir}' >/dev/null 2>&1; rm -rf '${dir}'`,
  ],
  { env, stdio: 'ignore', detached: true },
);
watcher.unref();
after(() => {
  watcher.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
});

async function stopBringUp(environment) {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  if (bringUp && bringUp.exitCode === null) await run(runScript, ['stop'], { env: environment, timeoutMs: 60000 });
}

test(
  "the live system: bring-up, the page's bypass and presets on the real sink, and stop",
  { timeout: 150000 },
  async (t) => {
    t.after(async () => {
      await stopBringUp(env);
      if (pulse && pulse.exitCode === null) pulse.kill('SIGTERM');
      execFileSync(privatePipeWire, ['stop', dir], { env, stdio: 'ignore', timeout: 30000 });
    });
    execFileSync(privatePipeWire, ['start', dir, '1024', String(process.pid)], {
      env,
      stdio: 'ignore',
      timeout: 120000,
    });
    pulse = spawn('pipewire-pulse', [], { env, stdio: 'ignore' });
    writeFileSync(join(dir, 'pulse.pid'), String(pulse.pid));
    await eventually(
      async () => (await run('pactl', ['info'])).stdout.includes('Default Sink: test-speakers'),
      'the PulseAudio service',
    );

    // The signal: the renderer's test signal between silences, and its offline render with the preset
    // in buffers of the graph's quantum.
    const generated = join(dir, 'generated.wav');
    execFileSync(join(bin, 'ostrel-render'), ['--generate-test-signal', '--seconds', '3', generated], {
      env,
      stdio: 'ignore',
      timeout: 30000,
    });
    const body = readWav(generated);
    const pad = new Float32Array(48000 * 2 * 0.4);
    const signal = Float32Array.from([...pad, ...body.samples, ...pad]);
    const input = join(dir, 'signal.wav');
    writeWav(input, signal, 2, 48000);
    const renderOf = (preset) => {
      const path = join(dir, `${preset}.wav`);
      execFileSync(join(bin, 'ostrel-render'), ['--preset', preset, '--buffer', '1024', input, path], {
        env,
        stdio: 'ignore',
        timeout: 30000,
      });
      return readWav(path).samples;
    };

    // Bring-up: the lines it prints, then it stays in the foreground.
    const { lines, log } = await startBringUp(env);
    assert.equal(lines['System root'], root);
    assert.match(lines.Attached, /^\{[0-9a-f-]+\} Test Speakers \(Test Audio Adapter\)$/, log);
    assert.match(log, /\[OK\] Live audio graph verified/);
    assert.equal(defaultSink(), 'ostrel_pro.test-speakers');
    // A second start says so and prints the same lines.
    const second = await run(runScript, []);
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stdout, /^Ostrel PRO already runs/);
    for (const [key, value] of Object.entries(lines))
      assert.ok(second.stdout.includes(`${key}: ${value}\n`), second.stdout);
    const status = await run(runScript, ['status']);
    assert.match(status.stdout, /Audio Service \(Audiosrv\): RUNNING \(pid \d+\)/);
    assert.match(status.stdout, /Studio: running/);
    const ours = {
      host: pidIn(join(root, 'services', 'Audiosrv.pid')),
      studio: pidIn(join(root, 'run', 'studio.pid')),
    };
    assert.ok(alive(ours.host) && alive(ours.studio), JSON.stringify(ours));
    assert.ok(!existsSync(join(root, 'run', 'player.pid')), 'no test programme while a sound server plays');

    // The page, in Chromium.
    const { page, problems } = await openPage(lines.Studio);
    const pageState = () =>
      page.evaluate(() => ({ config: window.ostrelStudio.config, active: window.ostrelStudio.activePresetId }));

    // Bypass from the page: after the crossfade, the real sink gets the input's very bits, from a
    // PulseAudio client and from a PipeWire one.
    await page.locator('#bypass').click();
    await eventually(async () => (await pageState()).config.output.bypass === true, 'bypass in the page');
    await sleep(500);
    for (const [player, args] of [
      ['paplay', [input]],
      ['pw-play', [input]],
    ]) {
      const take = await recordWhile(() => run(player, args));
      const m = exactMatch(signal, take.samples);
      assert.ok(m.share >= 0.95, `${player} in bypass: ${JSON.stringify(m)}`);
    }

    // Presets from the page: what reaches the sink has the level of the offline render of the same
    // input with the same preset ("Night Smooth" well below the input, "Live Punch" near it), and
    // the page's meters follow the stream.
    const range = soundingRange(signal);
    const inputLevel = rmsDb(signal, range);
    for (const [name, id] of [
      ['Night Smooth', 'night-smooth'],
      ['Live Punch', 'live-punch'],
    ]) {
      await page.locator('#preset-list [role=option]', { hasText: name }).click();
      await page.locator('#preset-apply').click();
      await eventually(async () => {
        const s = await pageState();
        return s.active === id && !s.config.output.bypass;
      }, name);
      await sleep(300);
      const peaks = [];
      const take = await recordWhile(async () => {
        const playing = run('paplay', [input]);
        while (await Promise.race([playing.then(() => false), sleep(100).then(() => true)])) {
          peaks.push(await page.evaluate(() => window.ostrelStudio.telemetry && { ...window.ostrelStudio.telemetry }));
        }
      });
      const renderLevel = rmsDb(renderOf(id), range);
      const recorded = soundingRange(take.samples);
      const liveLevel = rmsDb(take.samples, { from: recorded.from, to: recorded.from + (range.to - range.from) });
      if (id === 'night-smooth') {
        assert.ok(
          renderLevel < inputLevel - 3,
          `${name} lowers the level: input ${inputLevel} dB, render ${renderLevel} dB`,
        );
      }
      assert.ok(
        Math.abs(liveLevel - renderLevel) <= 0.5,
        `${name}: live ${liveLevel} dB against the render's ${renderLevel} dB`,
      );
      assert.ok(exactMatch(signal, take.samples).share < 0.05, `${name} processed the sound`);
      // The input peaks of the signal while it played, the output's other than the input's, and
      // near silence afterwards.
      const loud = peaks.filter((p) => p && p.inputPeakLeft > 0.1);
      assert.ok(
        loud.length >= 3,
        `${name}: input peaks while playing: ${JSON.stringify(peaks.map((p) => p && p.inputPeakLeft))}`,
      );
      assert.ok(
        loud.some((p) => Math.abs(p.outputPeakLeft - p.inputPeakLeft) > 0.01),
        `${name}: output peaks follow the chain`,
      );
      await eventually(
        () => page.evaluate(() => window.ostrelStudio.telemetry.inputPeakLeft < 0.01),
        'the meters after the stream',
      );
    }
    if (artefacts) {
      mkdirSync(artefacts, { recursive: true });
      await page.screenshot({ path: join(artefacts, 'live-system.png') });
    }
    assert.deepEqual(problems, []);

    // Stop: everything the bring-up started ends, the user's default sink is back, the sound is dry.
    const stop = await run(runScript, ['stop'], { timeoutMs: 60000 });
    assert.equal(stop.code, 0, stop.stderr);
    assert.equal(await exitOf(bringUp, 30000), 0, log);
    await eventually(() => defaultSink() === 'test-speakers', 'the default sink given back');
    assert.ok(!nodeNames().includes('ostrel_pro.'), 'no virtual sink left');
    for (const [what, pid] of Object.entries(ours)) assert.ok(!alive(pid), `${what} (pid ${pid}) still runs`);
    assert.match((await run(runScript, ['status'])).stdout, /Audio Service \(Audiosrv\): STOPPED/);
    const dry = await recordWhile(() => run('pw-play', [input]));
    assert.ok(exactMatch(signal, dry.samples).share >= 0.95, 'dry after stop');
  },
);

test(
  "without a sound server: the host's null output, the test programme moving the meters, and Ctrl-C",
  { timeout: 90000 },
  async (t) => {
    // A runtime folder without a sound server's socket.
    const alone = { ...env, OSTREL_SYSTEM_ROOT: aloneRoot, XDG_RUNTIME_DIR: join(dir, 'run-alone') };
    delete alone.PIPEWIRE_RUNTIME_DIR;
    mkdirSync(alone.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
    t.after(() => stopBringUp(alone));
    const { lines, log } = await startBringUp(alone);
    assert.match(lines.Attached, /^\{[0-9a-f-]+\} Null Output \(Audio Host\)$/, log);
    assert.match(log, /no sound server reachable: no socket /);
    const state = join(alone.OSTREL_SYSTEM_ROOT, 'run');
    const ours = [
      pidIn(join(alone.OSTREL_SYSTEM_ROOT, 'services', 'Audiosrv.pid')),
      pidIn(join(state, 'studio.pid')),
      pidIn(join(state, 'player.pid')),
    ];
    assert.ok(ours.every(alive), JSON.stringify(ours));

    const { page, problems } = await openPage(lines.Studio);
    // The processing object on the null output publishes the programme's meters and spectra.
    await eventually(
      () =>
        page.evaluate(() => {
          const m = window.ostrelStudio.telemetry;
          return m && m.apoActive && m.inputPeakLeft > 0.01 && m.spectrumValid;
        }),
      'the test programme on the meters',
    );
    assert.deepEqual(problems, []);

    bringUp.kill('SIGINT');
    assert.equal(await exitOf(bringUp, 60000), 130);
    for (const pid of ours) assert.ok(!alive(pid), `pid ${pid} still runs`);
    assert.ok(!existsSync(state), "the bring-up's state is gone");
  },
);
