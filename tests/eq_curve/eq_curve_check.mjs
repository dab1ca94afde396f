// Compares the page's equaliser curve (studio/web/eq_response.js) with the engine's own magnitude
// response (eq_response_dump) at 200 frequencies, for every band type, every slope and several
// sample rates. Differences of more than 0.01 dB fail; levels below -120 dB (inside a notch) count
// as -120 dB on both sides.
//
//   node eq_curve_check.mjs <path of eq_response_dump>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { responseDb } from '../../studio/web/eq_response.js';
import { curveCases } from './curve_cases.mjs';

const dump = process.argv[2];
assert.ok(dump, 'usage: node eq_curve_check.mjs <path of eq_response_dump>');

const toleranceDb = 0.01;
const floorDb = -120;
const dir = mkdtempSync(join(tmpdir(), 'eq-curve-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));

function engineCurve(config, rate) {
  const file = join(dir, 'config.json');
  writeFileSync(file, JSON.stringify(config));
  const lines = execFileSync(dump, [String(rate), file], { encoding: 'utf8' }).trim().split('\n');
  assert.equal(lines.length, 200);
  const freqs = new Float64Array(200);
  const db = new Float64Array(200);
  lines.forEach((line, i) => {
    const [f, d] = line.split(' ').map(Number);
    freqs[i] = f;
    db[i] = d;
  });
  return { freqs, db };
}

for (const { name, config, rates } of curveCases) {
  for (const rate of rates) {
    test(`${name} at ${rate} Hz`, () => {
      const engine = engineCurve(config, rate);
      const page = responseDb(config, rate, engine.freqs);
      let worst = 0, where = 0;
      for (let i = 0; i < 200; i++) {
        const d = Math.abs(Math.max(page[i], floorDb) - Math.max(engine.db[i], floorDb));
        if (!(d <= worst)) { worst = d; where = i; }
      }
      assert.ok(worst <= toleranceDb,
        `${worst.toFixed(5)} dB apart at ${engine.freqs[where].toFixed(1)} Hz ` +
        `(page ${page[where].toFixed(5)}, engine ${engine.db[where].toFixed(5)})`);
      // A curve that stays flat proves nothing unless the case is meant to be flat.
      const span = Math.max(...engine.db) - Math.min(...engine.db);
      assert.equal(span > 0.5, !config.flat, `response span ${span.toFixed(3)} dB`);
    });
  }
}
