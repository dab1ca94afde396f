// Helpers of the interface's browser tests beside studio_harness.mjs: a file chooser the test
// answers, a stream of telemetry snapshots written into the block, and polling.
import { chmodSync, closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A file chooser for the studio (OSTREL_FILE_CHOOSER) that answers with the path the test put in
// its answer file; an empty answer is a cancelled dialog. Set before the studio starts.
export function installChooser() {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-chooser-'));
  const answer = join(dir, 'answer');
  const program = join(dir, 'chooser.sh');
  writeFileSync(program, `#!/bin/sh\np=$(cat '${answer}' 2>/dev/null)\n[ -n "$p" ] || exit 1\nprintf '%s\\n' "$p"\n`);
  chmodSync(program, 0o755);
  process.env.OSTREL_FILE_CHOOSER = program;
  return {
    answer(path) { writeFileSync(answer, path); },
    remove() { rmSync(dir, { recursive: true, force: true }); },
  };
}

export const blockPathOf = (studio) => join(studio.env.ProgramData, 'OSTRELPRO', 'ostrel_shared.dat');

// Offsets of the shared state block's telemetry area.
const telemetrySeqOffset = 464;
const telemetryOffset = 472;

// Writes telemetry snapshots as a processing object does (the counter odd while writing, even
// after), from inside the test, so a stream of 30 snapshots a second with moving spectra costs no
// process start per snapshot (the block probe writes one snapshot per run).
export function telemetryWriter(blockPath) {
  const fd = openSync(blockPath, 'r+');
  const seq = Buffer.alloc(8);
  let counter = readFileSync(blockPath).readBigUInt64LE(telemetrySeqOffset);
  if (counter % 2n) counter += 1n;
  return {
    write(t) {
      const snap = Buffer.alloc(560);
      ['inputPeakLeft', 'inputPeakRight', 'outputPeakLeft', 'outputPeakRight', 'compressorGrDb', 'limiterGrDb',
        'smartHeadroomDb', 'smartMakeupDb', 'correlation'].forEach((k, i) => snap.writeFloatLE(t[k] ?? 0, 4 * i));
      snap.writeInt32LE(t.sampleRate ?? 48000, 36);
      snap.writeUInt32LE(t.activeChannels ?? 2, 40);
      snap[44] = t.clipping ? 1 : 0;
      snap[45] = t.apoActive === false ? 0 : 1;
      snap[46] = t.spectrumInDb ? 1 : 0;
      for (let j = 0; j < 64; j++) {
        snap.writeFloatLE(t.spectrumInDb ? t.spectrumInDb[j] : -96, 48 + 4 * j);
        snap.writeFloatLE(t.spectrumOutDb ? t.spectrumOutDb[j] : -96, 304 + 4 * j);
      }
      seq.writeBigUInt64LE(counter + 1n);
      writeSync(fd, seq, 0, 8, telemetrySeqOffset);
      writeSync(fd, snap, 0, 560, telemetryOffset);
      counter += 2n;
      seq.writeBigUInt64LE(counter);
      writeSync(fd, seq, 0, 8, telemetrySeqOffset);
    },
    close() { closeSync(fd); },
  };
}

export async function until(predicate, what, timeoutMs = 4000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Starts the studio program again on the stand-in machine of a running test's studio (same
// environment, so the same private runtime folder and with it the same page address); resolves
// with { child, url, stop() } once it printed its address.
export async function restartStudio(studio, args = ['--tray']) {
  const { spawn } = await import('node:child_process');
  const { createInterface } = await import('node:readline');
  const child = spawn(process.env.OSTREL_STUDIO, args, { env: studio.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the studio printed no address: ${stderr}`)), 10000);
    createInterface({ input: child.stdout }).once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the studio ended with ${code}: ${stderr}`)); });
  });
  return {
    child, url,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(timer);
    },
  };
}
