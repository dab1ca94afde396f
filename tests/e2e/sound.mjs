// Sound helpers of the end-to-end test: 32-bit float WAV files, levels, and the exact comparison
// of a recording with what was played.
import { readFileSync, writeFileSync } from 'node:fs';

// Interleaved samples of a 32-bit float WAV file (plain or extensible format).
export function readWav(path) {
  const b = readFileSync(path);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE')
    throw new Error(`${path}: not a WAV file`);
  let channels = 0,
    rate = 0,
    float = false,
    samples = null;
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const start = at + 8;
    if (id === 'fmt ') {
      const format = b.readUInt16LE(start);
      channels = b.readUInt16LE(start + 2);
      rate = b.readUInt32LE(start + 4);
      const bits = b.readUInt16LE(start + 14);
      const sub = format === 0xfffe ? b.readUInt16LE(start + 24) : format;
      float = sub === 3 && bits === 32;
    } else if (id === 'data') {
      if (!float) throw new Error(`${path}: not 32-bit float`);
      // A recording stopped by a signal may leave the size unwritten: take what the file holds.
      const bytes = Math.min(size, b.length - start) & ~3;
      samples = new Float32Array(bytes / 4);
      for (let i = 0; i < samples.length; i++) samples[i] = b.readFloatLE(start + 4 * i);
      break;
    }
    at = start + size + (size & 1);
  }
  if (!samples) throw new Error(`${path}: no data`);
  return { channels, rate, samples };
}

export function writeWav(path, samples, channels, rate) {
  const data = Buffer.alloc(samples.length * 4);
  samples.forEach((x, i) => data.writeFloatLE(x, 4 * i));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 4, 28);
  header.writeUInt16LE(channels * 4, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// First and last stereo frame (exclusive) louder than -60 dBFS.
export function soundingRange(samples) {
  let from = -1,
    to = -1;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) > 1e-3) {
      if (from < 0) from = i >> 1;
      to = (i >> 1) + 1;
    }
  }
  return { from: Math.max(from, 0), to: Math.max(to, 0) };
}

export function rmsDb(samples, { from, to }) {
  let sum = 0,
    n = 0;
  for (let i = 2 * from; i < 2 * to && i < samples.length; i++, n++) sum += samples[i] * samples[i];
  return n ? 10 * Math.log10(sum / n + 1e-30) : -300;
}

const kBlock = 512; // frames

function blockEqual(reference, recording, refFrame, lag) {
  const r = 2 * (refFrame + lag);
  if (r < 0 || r + 2 * kBlock > recording.length) return false;
  for (let i = 0; i < 2 * kBlock; i++) if (recording[r + i] !== reference[2 * refFrame + i]) return false;
  return true;
}

function findLag(reference, recording, refFrame, from, to) {
  for (let lag = from; lag <= to; lag++) if (blockEqual(reference, recording, refFrame, lag)) return lag;
  return null;
}

// How much of the reference's sound is found in the recording bit for bit: each sounding block of
// 512 frames must equal the recording at the lag found so far, or at another lag near it (a cycle
// the graph dropped on a loaded machine shifts what follows). share is the part of the sounding
// blocks found.
export function exactMatch(reference, recording) {
  const frames = reference.length >> 1;
  const blocks = [];
  for (let f = 0; f + kBlock <= frames; f += kBlock) {
    let loud = false;
    for (let i = 2 * f; i < 2 * (f + kBlock) && !loud; i++) loud = Math.abs(reference[i]) > 1e-3;
    if (loud) blocks.push(f);
  }
  if (!blocks.length) return { share: 0, blocks: 0, found: 0, lags: [] };
  let lag = null,
    found = 0;
  const lags = [];
  for (const f of blocks) {
    if (lag === null) {
      lag = findLag(reference, recording, f, -f, (recording.length >> 1) - f - kBlock);
      if (lag === null) continue;
      lags.push(lag);
      found++;
    } else if (blockEqual(reference, recording, f, lag)) {
      found++;
    } else {
      const moved = findLag(reference, recording, f, lag - 8192, lag + 8192);
      if (moved !== null) {
        lag = moved;
        lags.push(lag);
        found++;
      }
    }
  }
  return { share: found / blocks.length, blocks: blocks.length, found, lags };
}
