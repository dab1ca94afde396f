// Helpers of the interface's browser tests: a studio in a temporary system root with a file-backed
// block, a telemetry writer into that block, the block's configuration record decoded, and a file
// chooser the test answers.
import { spawn } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startStudio(studioExe) {
  const root = mkdtempSync(join(tmpdir(), 'ostrel-ui-'));
  const dataFolder = join(root, 'ProgramData', 'OSTRELPRO');
  mkdirSync(dataFolder, { recursive: true });
  const chooserAnswer = join(root, 'chooser-answer');
  const chooser = join(root, 'chooser.sh');
  // Prints the path the test put into chooser-answer; an empty answer is a cancelled dialog.
  writeFileSync(chooser, `#!/bin/sh\np=$(cat '${chooserAnswer}' 2>/dev/null)\n[ -n "$p" ] || exit 1\nprintf '%s\\n' "$p"\n`);
  chmodSync(chooser, 0o755);
  const env = {
    ...process.env, OSTREL_SYSTEM_ROOT: root, ProgramData: join(root, 'ProgramData'), XDG_CONFIG_HOME: join(root, 'config'),
    XDG_RUNTIME_DIR: root, OSTREL_FILE_CHOOSER: chooser, DISPLAY: '', WAYLAND_DISPLAY: '',
  };
  const child = spawn(studioExe, ['--tray'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the studio printed no URL: ${out} ${stderr}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\S+/);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    });
    child.on('exit', (code) => reject(new Error(`the studio ended with ${code}: ${stderr}`)));
  });
  const blockPath = join(dataFolder, 'ostrel_shared.dat');
  return {
    url, root, blockPath, child,
    stderr: () => stderr,
    answerChooser(path) { writeFileSync(chooserAnswer, path); },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        process.kill(child.pid, 'SIGTERM');
        await Promise.race([ended, new Promise((r) => setTimeout(r, 3000))]);
        if (child.exitCode === null) process.kill(child.pid, 'SIGKILL');
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Offsets of the shared state block and of its configuration record.
const configOffset = 32;
const telemetrySeqOffset = 464;
const telemetryOffset = 472;

export function readBlock(blockPath) {
  const b = readFileSync(blockPath);
  const f = (o) => b.readFloatLE(configOffset + o);
  const bandCount = b.readUInt32LE(configOffset);
  const bands = [];
  for (let i = 0; i < bandCount; i++) {
    const s = configOffset + 4 + 16 * i;
    bands.push({ type: b[s], enabled: b[s + 1] !== 0, slope: b[s + 2], frequency: b.readFloatLE(s + 4), gainDb: b.readFloatLE(s + 8), q: b.readFloatLE(s + 12) });
  }
  return {
    configSeq: b.readBigUInt64LE(8),
    telemetryRequested: b.readUInt32LE(16),
    bandCount, bands,
    thresholdDb: f(264),
    bypass: b[configOffset + 410] !== 0,
    eqEnabled: b[configOffset + 411] !== 0,
    inputGainDb: f(412),
    outputGainDb: f(416),
  };
}

// Writes telemetry snapshots as a processing object does: the counter odd while writing, even after.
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
