// The equaliser graph: log frequency axis 20 Hz to 20 kHz, gain axis +-24 dB, the combined response
// of the enabled bands over the input and output spectra, and a node per band that is dragged for
// frequency and gain, turned with the wheel for Q and driven from the keyboard.
//
// The graph edits the band objects it is given in place and reports each edit; the owner keeps them
// in order and tells the graph which band is selected. Drawing happens in animation frames only
// when something changed, and never reads layout: sizes come from a ResizeObserver. Two stacked
// canvases: the grid and the spectra below (redrawn with each telemetry frame), the curve and the
// nodes above (redrawn only when the bands change). The scales sit in margins around the plot, the
// curve's gain at the left and the spectra's level at the right, so that no node or spectrum hides
// a label.
import { configSections, cascadeDb, normalizeBand, usesGain, usesQ, bandTypeNames, clamp } from './eq_response.js';
import { spectrumBands, telemetryFields } from './config_fields.js';

export const minFrequency = 20;
export const maxFrequency = 20000;
export const gainRangeDb = 24;
const spectrumField = telemetryFields.find((f) => f.name === 'spectrumInDb');
export const spectrumTopDb = spectrumField.max;
export const spectrumBottomDb = spectrumField.min;
const qMin = 0.1;
const qMax = 24;
const hitRadius = 13;
const spectrumInColour = { fill: 'rgba(232, 161, 58, 0.16)', stroke: 'rgba(232, 161, 58, 0.85)' };
const spectrumOutColour = { fill: 'rgba(47, 196, 168, 0.22)', stroke: 'rgba(47, 196, 168, 0.95)' };
const curveColour = '#7cc8ff';
const labelColour = '#8391ab';
const minus = '\u2212';

// One colour per band slot, so a band keeps its colour in the tabs, the editor and the graph.
export const bandColours = ['#ff6b6b', '#ffb347', '#ffe066', '#a5e05a', '#4fe0a0', '#3fd0d8', '#5fb4ff', '#8f8cff',
  '#c77dff', '#ff7ad9', '#ff9e7a', '#d9c27a', '#7ad99a', '#7ac2d9', '#9aa6ff', '#e0a0ff'];

const logSpan = Math.log(maxFrequency / minFrequency);

export class EqGraph {
  constructor(canvas, spectraCanvas, { onEdit, onSelect, onAdd, onRemove }) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.spectraCanvas = spectraCanvas;
    this.spectraCtx = spectraCanvas.getContext('2d', { alpha: false });
    this.onEdit = onEdit;
    this.onSelect = onSelect;
    this.onAdd = onAdd;
    this.onRemove = onRemove;
    this.bands = [];
    this.eqEnabled = true;
    this.selected = null;
    this.sampleRate = 48000;
    this.spectrumIn = null;
    this.spectrumOut = null;
    this.enabled = true;
    this.width = 0;
    this.height = 0;
    this.dpr = 1;
    this.plot = { l: 0, r: 1, t: 0, b: 1 };
    this.grid = null;
    this.curve = null;        // Float64Array of dB per curve point, rebuilt when the bands change
    this.selectedCurve = null;
    this.curveFreqs = null;
    this.spectraDirty = true;
    this.overlayDirty = true;
    this.curveDirty = true;
    this.drag = null;
    this.frame = 0;
    this.drawCount = 0;

    new ResizeObserver((entries) => {
      const box = entries[0].contentRect;
      this.resize(box.width, box.height);
    }).observe(canvas);
    canvas.addEventListener('pointerdown', (e) => this.pointerDown(e));
    canvas.addEventListener('pointermove', (e) => this.pointerMove(e));
    canvas.addEventListener('pointerup', (e) => this.pointerUp(e));
    canvas.addEventListener('pointercancel', (e) => this.pointerUp(e));
    canvas.addEventListener('dblclick', (e) => this.doubleClick(e));
    canvas.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    canvas.addEventListener('keydown', (e) => this.keyDown(e));
  }

  // --- state from the owner ---

  setBands(bands, eqEnabled, selected) {
    this.bands = bands;
    this.eqEnabled = eqEnabled;
    this.selected = selected;
    this.curveDirty = true;
    this.invalidate('overlay');
  }

  setSampleRate(rate) {
    const r = rate >= 8000 ? rate : 48000;
    if (r === this.sampleRate) return;
    this.sampleRate = r;
    this.curveDirty = true;
    this.invalidate('overlay');
  }

  setSpectra(inDb, outDb) {
    this.spectrumIn = inDb;
    this.spectrumOut = outDb;
    this.invalidate('spectra');
  }

  setEnabled(enabled) {
    this.enabled = enabled;
    if (!enabled) this.drag = null;
  }

  invalidate(layer) {
    if (layer !== 'overlay') this.spectraDirty = true;
    if (layer !== 'spectra') this.overlayDirty = true;
    if (!this.frame) this.frame = requestAnimationFrame(() => { this.frame = 0; this.draw(); });
  }

  // --- coordinates ---

  // The plot lies inside the margins that hold the scales.
  xOf(f) { const p = this.plot; return p.l + Math.log(f / minFrequency) / logSpan * (p.r - p.l); }
  fOf(x) { const p = this.plot; return clamp(minFrequency * Math.exp(clamp((x - p.l) / (p.r - p.l), 0, 1) * logSpan), minFrequency, maxFrequency); }
  yOf(db) { const p = this.plot; return (p.t + p.b) / 2 - db / gainRangeDb * ((p.b - p.t) / 2 - 6); }
  dbOf(y) { const p = this.plot; return clamp(((p.t + p.b) / 2 - y) / ((p.b - p.t) / 2 - 6) * gainRangeDb, -gainRangeDb, gainRangeDb); }
  ySpectrum(db) { const p = this.plot; return p.t + (spectrumTopDb - clamp(db, spectrumBottomDb, spectrumTopDb)) / (spectrumTopDb - spectrumBottomDb) * (p.b - p.t); }
  // The x of spectrum bin j: the bins are spread evenly over the plot's width.
  xBin(j) { const p = this.plot; return p.l + j / (spectrumBands - 1) * (p.r - p.l); }

  nodePosition(band) {
    const b = normalizeBand(band);
    return { x: this.xOf(b.frequency), y: this.yOf(usesGain(b.type) ? b.gainDb : 0) };
  }

  bandAt(x, y) {
    let best = null, bestD = hitRadius;
    for (const band of this.bands) {
      const p = this.nodePosition(band);
      const d = Math.hypot(p.x - x, p.y - y);
      if (d <= bestD) { best = band; bestD = d; }
    }
    return best;
  }

  // --- pointer and keyboard ---

  localPoint(e) {
    const r = this.canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  pointerDown(e) {
    if (!this.enabled || e.button !== 0) return;
    const p = this.localPoint(e);
    const band = this.bandAt(p.x, p.y);
    if (!band) return;
    e.preventDefault();
    this.canvas.focus();
    this.canvas.setPointerCapture(e.pointerId);
    const pos = this.nodePosition(band);
    this.drag = { band, pointerId: e.pointerId, dx: pos.x - p.x, dy: pos.y - p.y, moved: false };
    this.onSelect(band);
  }

  pointerMove(e) {
    if (this.drag && this.drag.pointerId === e.pointerId) {
      const p = this.localPoint(e);
      const band = this.drag.band;
      band.frequency = roundFrequency(this.fOf(p.x + this.drag.dx));
      if (usesGain(normalizeBand(band).type)) band.gainDb = Math.round(this.dbOf(p.y + this.drag.dy) * 10) / 10;
      this.drag.moved = true;
      this.onEdit(band, false);
      return;
    }
    if (!this.enabled) return;
    const p = this.localPoint(e);
    this.canvas.style.cursor = this.bandAt(p.x, p.y) ? 'grab' : 'crosshair';
  }

  pointerUp(e) {
    if (!this.drag || this.drag.pointerId !== e.pointerId) return;
    const { band, moved } = this.drag;
    this.drag = null;
    if (moved) this.onEdit(band, true);
  }

  doubleClick(e) {
    if (!this.enabled) return;
    const p = this.localPoint(e);
    if (this.bandAt(p.x, p.y)) return;
    this.onAdd({ type: 2, frequency: roundFrequency(this.fOf(p.x)), gainDb: Math.round(this.dbOf(p.y) * 10) / 10, q: 1, slope: 12, enabled: true });
  }

  wheel(e) {
    if (!this.enabled) return;
    const p = this.localPoint(e);
    const band = this.bandAt(p.x, p.y) || this.selected;
    if (!band || !usesQ(normalizeBand(band).type)) return;
    e.preventDefault();
    if (band !== this.selected) this.onSelect(band);
    const factor = Math.exp(-e.deltaY * (e.shiftKey ? 0.0003 : 0.0015));
    this.setQ(band, normalizeBand(band).q * factor);
  }

  setQ(band, q) {
    band.q = Math.round(clamp(q, qMin, qMax) * 1000) / 1000;
    this.onEdit(band, true);
  }

  keyDown(e) {
    if (!this.enabled) return;
    const band = this.selected;
    const fine = e.shiftKey;
    const handled = (() => {
      switch (e.key) {
        case '[': case ']': {
          if (!this.bands.length) return true;
          const i = this.bands.indexOf(band);
          const n = this.bands.length;
          this.onSelect(this.bands[((i < 0 ? 0 : i) + (e.key === ']' ? 1 : n - 1)) % n]);
          return true;
        }
        case '+': case 'Insert': {
          const f = band ? clamp(normalizeBand(band).frequency * 1.5, minFrequency, maxFrequency) : 1000;
          this.onAdd({ type: 2, frequency: roundFrequency(f), gainDb: 0, q: 1, slope: 12, enabled: true });
          return true;
        }
      }
      if (!band) return false;
      const b = normalizeBand(band);
      switch (e.key) {
        case 'ArrowLeft': case 'ArrowRight': {
          const octaves = (fine ? 1 / 96 : 1 / 12) * (e.key === 'ArrowRight' ? 1 : -1);
          band.frequency = roundFrequency(clamp(b.frequency * Math.pow(2, octaves), minFrequency, maxFrequency));
          this.onEdit(band, true);
          return true;
        }
        case 'ArrowUp': case 'ArrowDown':
          if (!usesGain(b.type)) return true;
          band.gainDb = Math.round(clamp(b.gainDb + (fine ? 0.1 : 0.5) * (e.key === 'ArrowUp' ? 1 : -1), -gainRangeDb, gainRangeDb) * 10) / 10;
          this.onEdit(band, true);
          return true;
        case 'PageUp': case 'PageDown':
          if (usesQ(b.type)) this.setQ(band, b.q * Math.pow(fine ? 1.02 : 1.1, e.key === 'PageUp' ? 1 : -1));
          return true;
        case 'Delete': case 'Backspace':
          this.onRemove(band);
          return true;
        default:
          return false;
      }
    })();
    if (handled) e.preventDefault();
  }

  // --- drawing ---

  resize(cssWidth, cssHeight) {
    const dpr = window.devicePixelRatio || 1;
    this.width = Math.max(1, Math.round(cssWidth));
    this.height = Math.max(1, Math.round(cssHeight));
    this.dpr = dpr;
    const narrow = this.width < 420;
    this.plot = { l: narrow ? 28 : 34, r: this.width - (narrow ? 30 : 36), t: 6, b: this.height - 18 };
    if (this.plot.r <= this.plot.l + 10) this.plot = { l: 0, r: this.width, t: 0, b: this.height };
    for (const c of [this.canvas, this.spectraCanvas]) {
      c.width = Math.round(this.width * dpr);
      c.height = Math.round(this.height * dpr);
    }
    this.grid = this.drawGrid();
    const points = Math.max(64, Math.round((this.plot.r - this.plot.l) / 2));
    this.curveFreqs = new Float64Array(points);
    for (let i = 0; i < points; i++) this.curveFreqs[i] = minFrequency * Math.exp(i / (points - 1) * logSpan);
    this.curveDirty = true;
    this.invalidate();
  }

  drawGrid() {
    const c = new OffscreenCanvas(this.canvas.width, this.canvas.height);
    const g = c.getContext('2d');
    g.scale(this.dpr, this.dpr);
    const p = this.plot;
    g.fillStyle = '#0a0e16';
    g.fillRect(0, 0, this.width, this.height);
    g.fillStyle = '#070a10';
    g.fillRect(p.l, p.t, p.r - p.l, p.b - p.t);
    g.font = '10px system-ui, sans-serif';
    g.lineWidth = 1;
    for (const decade of [10, 100, 1000, 10000]) {
      for (let k = 1; k < 10; k++) {
        const f = decade * k;
        if (f < minFrequency || f > maxFrequency) continue;
        const x = Math.round(this.xOf(f)) + 0.5;
        g.strokeStyle = k === 1 || k === 2 && decade === 10 ? '#1c2840' : '#111a2b';
        g.beginPath(); g.moveTo(x, p.t); g.lineTo(x, p.b); g.stroke();
      }
    }
    // Frequencies below the plot; fewer of them when the plot is narrow.
    g.fillStyle = labelColour;
    g.textBaseline = 'alphabetic';
    const freqLabels = (p.r - p.l) < 360
      ? [[20, '20'], [100, '100'], [1000, '1k'], [10000, '10k'], [20000, '20k']]
      : [[20, '20'], [50, '50'], [100, '100'], [200, '200'], [500, '500'], [1000, '1k'], [2000, '2k'], [5000, '5k'], [10000, '10k'], [20000, '20k']];
    // From the right end leftwards, each label only where it keeps clear of the one after it.
    let nextLeft = Infinity;
    for (const [f, label] of [...freqLabels].reverse()) {
      const w = g.measureText(label).width;
      const x = this.xOf(f);
      const left = f === 20 ? x : f === 20000 ? x - w : x - w / 2;
      if (left + w + 6 > nextLeft) continue;
      g.textAlign = 'left';
      g.fillText(label, left, this.height - 5);
      nextLeft = left;
    }
    g.textAlign = 'right';
    g.fillText('Hz', p.l - 4, this.height - 5);
    // The curve's gain at the left; every 12 dB when the plot is short.
    const gainStep = (p.b - p.t) < 260 ? 12 : 6;
    g.textBaseline = 'middle';
    for (let db = -gainRangeDb; db <= gainRangeDb; db += 6) {
      const y = Math.round(this.yOf(db)) + 0.5;
      g.strokeStyle = db === 0 ? '#2a3a5c' : '#111a2b';
      g.beginPath(); g.moveTo(p.l, y); g.lineTo(p.r, y); g.stroke();
      if (db % gainStep) continue;
      g.fillStyle = db === 0 ? '#b4c0d6' : labelColour;
      g.textAlign = 'right';
      g.fillText(db === 0 ? '0 dB' : `${db > 0 ? '+' : minus}${Math.abs(db)}`, p.l - 4, y);
    }
    // The spectra's level at the right, in the output spectrum's colour.
    const spectrumStep = (p.b - p.t) < 260 ? 24 : 12;
    g.textAlign = 'left';
    g.fillStyle = '#5fae9f';
    for (let db = 0; db >= spectrumBottomDb; db -= spectrumStep) {
      const y = this.ySpectrum(db);
      if (y > p.b - 4) continue;
      g.fillRect(p.r, Math.round(y), 3, 1);
      g.fillText(db === 0 ? '0' : `${minus}${Math.abs(db)}`, p.r + 5, clamp(y, p.t + 5, p.b - 5));
    }
    g.fillText('dB', p.r + 5, p.b - 4);
    g.textBaseline = 'alphabetic';
    return c;
  }

  rebuildCurve() {
    this.curveDirty = false;
    const n = this.curveFreqs ? this.curveFreqs.length : 0;
    const config = { eqEnabled: this.eqEnabled, eq: this.bands };
    const sections = configSections(config, this.sampleRate);
    this.curve = new Float64Array(n);
    for (let i = 0; i < n; i++) this.curve[i] = cascadeDb(sections, this.curveFreqs[i], this.sampleRate);
    this.selectedCurve = null;
    if (this.selected && this.bands.includes(this.selected)) {
      const one = configSections({ eqEnabled: true, eq: [{ ...this.selected, enabled: true }] }, this.sampleRate);
      this.selectedCurve = new Float64Array(n);
      for (let i = 0; i < n; i++) this.selectedCurve[i] = cascadeDb(one, this.curveFreqs[i], this.sampleRate);
    }
  }

  drawSpectrum(g, bins, fill, stroke) {
    if (!bins || bins.length !== spectrumBands) return;
    const p = this.plot;
    g.beginPath();
    g.moveTo(p.l, p.b);
    for (let j = 0; j < spectrumBands; j++) g.lineTo(this.xBin(j), this.ySpectrum(bins[j]));
    g.lineTo(p.r, p.b);
    g.closePath();
    g.fillStyle = fill;
    g.fill();
    if (stroke) {
      g.beginPath();
      for (let j = 0; j < spectrumBands; j++) {
        const x = this.xBin(j), y = this.ySpectrum(bins[j]);
        if (j) g.lineTo(x, y); else g.moveTo(x, y);
      }
      g.strokeStyle = stroke;
      g.lineWidth = 1.25;
      g.stroke();
    }
  }

  tracePath(g, values) {
    const n = values.length;
    const p = this.plot;
    g.beginPath();
    for (let i = 0; i < n; i++) {
      const x = p.l + i / (n - 1) * (p.r - p.l);
      const y = clamp(this.yOf(values[i]), p.t - 2, p.b + 2);
      if (i) g.lineTo(x, y); else g.moveTo(x, y);
    }
  }

  draw() {
    if (!this.grid) return;
    this.drawCount++;
    if (this.spectraDirty) {
      this.spectraDirty = false;
      const s = this.spectraCtx;
      s.setTransform(1, 0, 0, 1, 0, 0);
      s.drawImage(this.grid, 0, 0);
      s.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      this.drawSpectrum(s, this.spectrumIn, spectrumInColour.fill, spectrumInColour.stroke);
      this.drawSpectrum(s, this.spectrumOut, spectrumOutColour.fill, spectrumOutColour.stroke);
    }
    if (!this.overlayDirty) return;
    this.overlayDirty = false;
    if (this.curveDirty) this.rebuildCurve();
    const g = this.ctx;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, this.canvas.width, this.canvas.height);
    g.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);

    if (this.selectedCurve) {
      const colour = bandColours[this.bands.indexOf(this.selected) % bandColours.length];
      this.tracePath(g, this.selectedCurve);
      g.lineTo(this.plot.r, this.yOf(0));
      g.lineTo(this.plot.l, this.yOf(0));
      g.closePath();
      g.globalAlpha = 0.18;
      g.fillStyle = colour;
      g.fill();
      g.globalAlpha = 1;
    }

    this.tracePath(g, this.curve);
    g.strokeStyle = this.eqEnabled ? curveColour : '#5a6b80';
    g.lineWidth = 2.25;
    g.stroke();

    g.font = 'bold 10px system-ui, sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    this.bands.forEach((band, i) => {
      const p = this.nodePosition(band);
      const on = band.enabled !== false;
      const colour = bandColours[i % bandColours.length];
      g.beginPath();
      g.arc(p.x, p.y, band === this.selected ? 9 : 7, 0, 2 * Math.PI);
      g.fillStyle = on ? colour : '#2a3345';
      g.globalAlpha = on ? 0.9 : 0.8;
      g.fill();
      g.globalAlpha = 1;
      if (band === this.selected) {
        g.lineWidth = 2;
        g.strokeStyle = '#ffffff';
        g.stroke();
      }
      g.fillStyle = on ? '#05070c' : '#9aa6bd';
      g.fillText(String(i + 1), p.x, p.y + 0.5);
    });
    g.textBaseline = 'alphabetic';
  }
}

// Frequencies move in steps that suit their octave: 0.1 Hz below 100 Hz, 1 Hz below 1 kHz, 10 Hz above.
export function roundFrequency(f) {
  const step = f < 100 ? 0.1 : f < 1000 ? 1 : 10;
  return clamp(Math.round(f / step) * step, minFrequency, maxFrequency);
}

export function formatFrequency(f) {
  return f >= 1000 ? `${(f / 1000).toFixed(f >= 10000 ? 1 : 2)} kHz` : `${f.toFixed(f < 100 ? 1 : 0)} Hz`;
}

export function describeBand(b) {
  const parts = [bandTypeNames[b.type], formatFrequency(b.frequency)];
  if (usesGain(b.type)) parts.push(`${b.gainDb > 0 ? '+' : ''}${b.gainDb.toFixed(1)} dB`);
  if (usesQ(b.type)) parts.push(`Q ${b.q.toFixed(2)}`);
  else parts.push(`${b.slope} dB/oct`);
  return parts.join(' · ');
}
