// Level matching for the A/B comparison: the output level of each configuration is measured from
// the telemetry the page receives, and the louder one is played with its output gain lowered by the
// difference, so that neither wins by being louder. The offset only ever travels to the studio as
// the gain it plays; the page's configurations (and so what is saved or exported) never hold it.
//
// A level is the mean output power over measureMs of live telemetry, after settleMs in which the
// chain's dynamics settle: from the output spectrum's bands when the snapshot has one (a weighted
// power close to what is heard), else from the output peaks. A measurement taken while an offset
// is applied is corrected by that offset.

export const settleMs = 400;
export const measureMs = 3000;

export function snapshotPower(t) {
  if (t.spectrumValid && Array.isArray(t.spectrumOutDb)) {
    let sum = 0;
    for (const db of t.spectrumOutDb) sum += Math.pow(10, (Number.isFinite(db) ? db : -96) / 10);
    return sum;
  }
  const peak = Math.max(Math.abs(t.outputPeakLeft) || 0, Math.abs(t.outputPeakRight) || 0);
  return peak * peak;
}

export class LevelMatch {
  constructor(now = () => performance.now()) {
    this.now = now;
    this.enabled = false;
    this.levels = { A: null, B: null };  // dB, without any offset
    this.run = null;                       // { slot, since, sum, count }
  }

  // Forget what is known of a slot (its configuration changed).
  invalidate(slot) {
    this.levels[slot] = null;
    if (this.run && this.run.slot === slot) this.run = null;
  }

  clear() {
    this.levels = { A: null, B: null };
    this.run = null;
  }

  // One live snapshot of the slot playing with offsetDb applied; true when a measurement completed.
  add(slot, t, offsetDb) {
    if (!this.enabled || this.levels[slot] !== null) return false;
    const at = this.now();
    if (!this.run || this.run.slot !== slot) this.run = { slot, since: at, sum: 0, count: 0 };
    const age = at - this.run.since;
    if (age < settleMs) return false;
    this.run.sum += snapshotPower(t);
    this.run.count++;
    if (age < settleMs + measureMs) return false;
    const mean = this.run.sum / Math.max(1, this.run.count);
    this.levels[slot] = 10 * Math.log10(Math.max(mean, 1e-12)) - offsetDb;
    this.run = null;
    return true;
  }

  // Seconds of measurement left for a slot, or null when it is not being measured.
  remaining(slot) {
    if (!this.run || this.run.slot !== slot) return this.levels[slot] === null && this.enabled ? (settleMs + measureMs) / 1000 : null;
    return Math.max(0, (settleMs + measureMs - (this.now() - this.run.since)) / 1000);
  }

  // The offset for a slot: the louder one is lowered by the difference, the other plays as it is.
  offsetFor(slot) {
    const { A, B } = this.levels;
    if (!this.enabled || A === null || B === null) return 0;
    const own = slot === 'A' ? A : B, other = slot === 'A' ? B : A;
    return own > other ? other - own : 0;
  }
}
