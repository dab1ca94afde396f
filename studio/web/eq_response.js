// The equaliser's magnitude response, computed from the same section designs as the audio engine:
// each band is normalised as the configuration record is (32-bit floats, the same ranges), turned
// into one to four second-order sections exactly as the engine designs them, and the sections'
// magnitudes are multiplied. Used by the EQ graph; a test compares it with the engine's own numbers.

import { bandFields, bandCountMax } from './config_fields.js';

// Section kinds of the engine's filter design.
export const SectionKind = Object.freeze({
  LowPass: 0, HighPass: 1, LowShelf: 2, HighShelf: 3, Peaking: 4, Notch: 5, AllPass: 6,
});

// Band types of the configuration ("type" of an "eq" element).
export const BandType = Object.freeze({
  LowCut: 0, LowShelf: 1, Bell: 2, Notch: 3, HighShelf: 4, HighCut: 5,
});

const bandField = (name) => bandFields.find((f) => f.name === name);
export const bandTypeNames = Object.freeze(bandField('type').options.map((o) => o.label));
export const validSlopes = Object.freeze(bandField('slope').options.map((o) => o.value));

// Which band types use gain, Q and slope.
export const isCutType = (type) => type === BandType.LowCut || type === BandType.HighCut;
export const usesGain = (type) => !isCutType(type) && type !== BandType.Notch;
export const usesQ = (type) => !isCutType(type);

const f32 = Math.fround;

// x limited to lo ... hi.
export const clamp = (x, lo, hi) => Math.min(Math.max(x, lo), hi);

// lo when x is not a finite number, otherwise x clamped into lo ... hi.
export function clampFinite(x, lo, hi) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return lo;
  return x < lo ? lo : x > hi ? hi : x;
}

// Butterworth pole-pair Q values of orders 2, 4, 6 and 8 (slopes 12 to 48 dB per octave).
const butterworthQ = {
  12: [0.70710678],
  24: [0.5411961, 1.30656296],
  36: [0.51763809, 0.70710678, 1.93185165],
  48: [0.50979558, 0.60134489, 0.89997622, 2.56291545],
};

function sectionKindOf(type) {
  switch (type) {
    case BandType.LowCut: return SectionKind.HighPass;
    case BandType.LowShelf: return SectionKind.LowShelf;
    case BandType.Notch: return SectionKind.Notch;
    case BandType.HighShelf: return SectionKind.HighShelf;
    case BandType.HighCut: return SectionKind.LowPass;
    default: return SectionKind.Peaking;
  }
}

// A band as the engine receives it: 32-bit floats, the record's ranges, a valid slope. The type is
// truncated and clamped as the JSON reader does.
export function normalizeBand(band) {
  const b = band && typeof band === 'object' ? band : {};
  let type = typeof b.type === 'number' && Number.isFinite(b.type) ? Math.trunc(b.type) : BandType.Bell;
  type = Math.min(Math.max(type, 0), 5);
  const slopeIn = typeof b.slope === 'number' && Number.isFinite(b.slope) ? Math.trunc(b.slope) & 0xff : 12;
  const num = (v, d) => (typeof v === 'number' ? f32(v) : f32(d));
  return {
    type,
    frequency: f32(clampFinite(num(b.frequency, 1000), 20, 20000)),
    gainDb: isCutType(type) ? 0 : f32(clampFinite(num(b.gainDb, 0), -24, 24)),
    q: f32(clampFinite(num(b.q, 0.707), f32(0.1), 24)),
    slope: validSlopes.includes(slopeIn) ? slopeIn : 12,
    enabled: typeof b.enabled === 'boolean' ? b.enabled : true,
  };
}

// Coefficients of one section, divided by a0, from the clamped inputs (the engine's design).
export function designSection(kind, sampleRate, frequency, q, gainDb) {
  const fs = Math.max(Number.isNaN(sampleRate) ? 8000 : sampleRate, 8000);
  const f = clampFinite(frequency, 10, 0.49 * fs);
  const Q = clampFinite(q, 0.05, 30);
  const g = clampFinite(gainDb, -36, 36);
  const w0 = 2 * Math.PI * f / fs;
  const sn = Math.sin(w0);
  const cs = Math.cos(w0);
  const A = Math.pow(10, g * 0.025);
  const alpha = sn * (0.5 / Q);
  const sq = 2 * Math.sqrt(A) * alpha;
  let b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (kind) {
    case SectionKind.LowPass:
      b0 = (1 - cs) / 2; b1 = 1 - cs; b2 = (1 - cs) / 2; a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
      break;
    case SectionKind.HighPass:
      b0 = (1 + cs) / 2; b1 = -(1 + cs); b2 = (1 + cs) / 2; a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
      break;
    case SectionKind.LowShelf:
      b0 = A * ((A + 1) - (A - 1) * cs + sq);
      b1 = 2 * A * ((A - 1) - (A + 1) * cs);
      b2 = A * ((A + 1) - (A - 1) * cs - sq);
      a0 = (A + 1) + (A - 1) * cs + sq;
      a1 = -2 * ((A - 1) + (A + 1) * cs);
      a2 = (A + 1) + (A - 1) * cs - sq;
      break;
    case SectionKind.HighShelf:
      b0 = A * ((A + 1) + (A - 1) * cs + sq);
      b1 = -2 * A * ((A - 1) + (A + 1) * cs);
      b2 = A * ((A + 1) + (A - 1) * cs - sq);
      a0 = (A + 1) - (A - 1) * cs + sq;
      a1 = 2 * ((A - 1) - (A + 1) * cs);
      a2 = (A + 1) - (A - 1) * cs - sq;
      break;
    case SectionKind.Peaking:
      b0 = 1 + alpha * A; b1 = -2 * cs; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a1 = -2 * cs; a2 = 1 - alpha / A;
      break;
    case SectionKind.Notch:
      b0 = 1; b1 = -2 * cs; b2 = 1; a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
      break;
    case SectionKind.AllPass:
      b0 = 1 - alpha; b1 = -2 * cs; b2 = 1 + alpha; a0 = 1 + alpha; a1 = -2 * cs; a2 = 1 - alpha;
      break;
    default:
      break;
  }
  return { b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: a1 / a0, a2: a2 / a0 };
}

// The sections of one band (already normalised); empty for a disabled band.
export function bandSections(band, sampleRate) {
  if (!band.enabled) return [];
  const kind = sectionKindOf(band.type);
  if (!isCutType(band.type)) return [designSection(kind, sampleRate, band.frequency, band.q, band.gainDb)];
  const qs = band.slope >= 48 ? butterworthQ[48] : band.slope >= 36 ? butterworthQ[36]
    : band.slope >= 24 ? butterworthQ[24] : butterworthQ[12];
  return qs.map((q) => designSection(kind, sampleRate, band.frequency, q, 0));
}

// Every section the engine runs for a configuration's equaliser ("eqEnabled" and "eq" of a config
// object): none while the equaliser is off.
export function configSections(config, sampleRate) {
  if (!config || config.eqEnabled === false) return [];
  const bands = Array.isArray(config.eq) ? config.eq.slice(0, bandCountMax) : [];
  return bands.flatMap((b) => bandSections(normalizeBand(b), sampleRate));
}

// Magnitude of a section cascade at one frequency, in dB.
export function cascadeDb(sections, frequency, sampleRate) {
  const w = 2 * Math.PI * frequency / Math.max(sampleRate, 8000);
  const c1 = Math.cos(w), s1 = Math.sin(w), c2 = Math.cos(2 * w), s2 = Math.sin(2 * w);
  let power = 1;
  for (const s of sections) {
    const nr = s.b0 + s.b1 * c1 + s.b2 * c2, ni = -(s.b1 * s1 + s.b2 * s2);
    const dr = 1 + s.a1 * c1 + s.a2 * c2, di = -(s.a1 * s1 + s.a2 * s2);
    power *= (nr * nr + ni * ni) / (dr * dr + di * di);
  }
  return 10 * Math.log10(Math.max(power, 1e-30));
}

// The response of a configuration's equaliser at the given frequencies, in dB.
export function responseDb(config, sampleRate, frequencies) {
  const sections = configSections(config, sampleRate);
  const out = new Float64Array(frequencies.length);
  for (let i = 0; i < frequencies.length; i++) out[i] = cascadeDb(sections, frequencies[i], sampleRate);
  return out;
}
