// Meters: input and output peaks per channel with peak hold on a dBFS scale, compressor and limiter
// gain reduction, automatic headroom and makeup, and correlation, drawn on one canvas in animation
// frames; numeric readouts refreshed a few times a second; an idle state when telemetry stops.

import { clamp } from './eq_response.js';

const peakFloorDb = -60;
const peakTopDb = 3;
const holdMs = 1500;
const fallDbPerSecond = 26;
const holdFallDbPerSecond = 14;
const idleAfterMs = 700;     // no TELEMETRY messages for this long
const staleAfterMs = 1500;   // or the same snapshot over and over: nothing writes the block
const readoutEveryMs = 150;

export const linearToDb = (x) => 20 * Math.log10(Math.max(Number.isFinite(x) ? Math.abs(x) : 0, 1e-6));

// The bars: what each shows and on which scale. Peaks stand on the dBFS scale; the gain reductions
// have a scale of their own (0 dB at the top, growing down to 24 dB); the automatic headroom and
// makeup share a scale centred on 0 dB (headroom down, makeup up).
const peakBars = [
  { key: 'inputPeakLeft', label: 'L', group: 'IN' },
  { key: 'inputPeakRight', label: 'R' },
  { key: 'outputPeakLeft', label: 'L', group: 'OUT' },
  { key: 'outputPeakRight', label: 'R' },
];
const reductionTopDb = 24;
const autoSpanDb = 12;
const dynamicsBars = [
  { key: 'compressorGrDb', label: 'Cmp', group: 'GR', scale: 'gr', colour: '#ffb347' },
  { key: 'limiterGrDb', label: 'Lim', scale: 'gr', colour: '#ff6b6b' },
  { key: 'smartHeadroomDb', label: 'Hd', group: 'AUTO', scale: 'auto', colour: '#c77dff' },
  { key: 'smartMakeupDb', label: 'Mk', scale: 'auto', colour: '#4fe0a0' },
];
const dynamicsKeys = dynamicsBars.map((b) => b.key);
// Scale marks in the order they are wanted: a short meter keeps the first ones that fit.
const peakMarks = [0, -60, -12, -24, -36, -48, -6, -18, 3, -3, -9, -30, -42, -54];
const reductionMarks = [0, 24, 12, 6, 18, 3, 9, 15, 21];
const autoMarks = [0, 12, -12, 6, -6, 3, -3, 9, -9];
const markSpacingPx = 16;

// Readouts in the order they are listed.
const readouts = [
  ['In L / R dBFS', (t) => `${fmtDb(linearToDb(t.inputPeakLeft))} / ${fmtDb(linearToDb(t.inputPeakRight))}`],
  ['Out L / R dBFS', (t) => `${fmtDb(linearToDb(t.outputPeakLeft))} / ${fmtDb(linearToDb(t.outputPeakRight))}`],
  ['Compressor', (t) => `${signed(-Math.abs(t.compressorGrDb), 1)} dB`],
  ['Limiter', (t) => `${signed(-Math.abs(t.limiterGrDb), 1)} dB`],
  ['Headroom', (t) => `${signed(t.smartHeadroomDb, 1)} dB`],
  ['Makeup', (t) => `${signed(t.smartMakeupDb, 1)} dB`],
  ['Correlation', (t) => signed(correlationOf(t), 2)],
];

// The correlation as the bar and the number show it: one rounding for both.
export function correlationOf(t) {
  const c = Number.isFinite(t.correlation) ? clamp(t.correlation, -1, 1) : 0;
  return Math.round(c * 100) / 100;
}

// Picks the marks of a scale that fit: each at least markSpacingPx from those kept before it.
function fittingMarks(marks, yOf) {
  const kept = [];
  for (const db of marks) {
    const y = yOf(db);
    if (kept.every((k) => Math.abs(yOf(k) - y) >= markSpacingPx)) kept.push(db);
  }
  return kept;
}

// Enough of a snapshot to tell a live one from the same one read again.
function snapshotSignature(t) {
  const s = t.spectrumValid && t.spectrumOutDb ? t.spectrumOutDb : [];
  return [t.inputPeakLeft, t.inputPeakRight, t.outputPeakLeft, t.outputPeakRight, t.compressorGrDb, t.limiterGrDb,
    t.correlation, s[0], s[20], s[40], s[63]].join(',');
}

// A number with its sign: a true minus sign below zero, a plus above, none at zero.
export function signed(x, decimals) {
  const v = Number.isFinite(x) ? x : 0;
  const text = Math.abs(v).toFixed(decimals);
  if (Number(text) === 0) return text;
  return (v < 0 ? '\u2212' : '+') + text;
}

function fmtDb(db) { return db <= -119 ? '\u2212\u221e' : signed(db, 1); }

export class Meters {
  // options: { miniCanvas: the title bar's output meter, bypassNote: shown while bypassed }
  constructor(canvas, readoutList, idleNote, clipButton, onIdle = () => {}, now = () => performance.now(), options = {}) {
    this.onIdle = onIdle;
    this.mini = options.miniCanvas || null;
    this.miniCtx = this.mini ? this.mini.getContext('2d') : null;
    this.miniSize = { w: 0, h: 0 };
    this.bypassNote = options.bypassNote || null;
    this.bypassed = false;
    this.shownTel = null;     // the snapshot of the readouts: the correlation bar shows the same one
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.readoutList = readoutList;
    this.idleNote = idleNote;
    this.clipButton = clipButton;
    this.now = now;
    this.width = 0;
    this.height = 0;
    this.dpr = 1;
    this.last = null;
    this.lastAt = -Infinity;
    this.signature = '';
    this.freshAt = -Infinity;
    this.idle = null;
    this.shown = peakBars.map(() => peakFloorDb);
    this.hold = peakBars.map(() => ({ db: peakFloorDb, at: 0 }));
    this.frameAt = 0;
    this.readoutAt = -Infinity;
    this.frame = 0;
    this.clipLatched = false;

    this.values = readouts.map(([label]) => {
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.textContent = '—';
      readoutList.append(dt, dd);
      return dd;
    });
    clipButton.addEventListener('click', () => this.setClip(false));
    new ResizeObserver((entries) => {
      const box = entries[0].contentRect;
      this.dpr = window.devicePixelRatio || 1;
      this.width = Math.max(1, Math.round(box.width));
      this.height = Math.max(1, Math.round(box.height));
      canvas.width = Math.round(this.width * this.dpr);
      canvas.height = Math.round(this.height * this.dpr);
      this.schedule();
    }).observe(canvas);
    if (this.mini) {
      new ResizeObserver((entries) => {
        const box = entries[0].contentRect;
        this.miniSize = { w: Math.max(1, Math.round(box.width)), h: Math.max(1, Math.round(box.height)) };
        this.mini.width = Math.round(this.miniSize.w * (window.devicePixelRatio || 1));
        this.mini.height = Math.round(this.miniSize.h * (window.devicePixelRatio || 1));
        this.schedule();
      }).observe(this.mini);
    }
    this.setIdle(true);
    // A slow heartbeat notices when telemetry stops arriving.
    setInterval(() => { if (!this.idle) this.schedule(); }, 250);
  }

  update(telemetry) {
    this.last = telemetry;
    this.lastAt = this.now();
    const signature = snapshotSignature(telemetry);
    if (signature !== this.signature) {
      this.signature = signature;
      this.freshAt = this.lastAt;
      // Only a new snapshot lights the clip indicator: the studio repeats the last one while
      // nothing writes, and a cleared indicator must stay cleared then.
      if (telemetry.clipping) this.setClip(true);
    }
    this.schedule();
  }

  setClip(on) {
    if (this.clipLatched === on) return;
    this.clipLatched = on;
    this.clipButton.dataset.on = String(on);
    this.clipButton.setAttribute('aria-label', on ? 'Clipping detected, press to clear' : 'No clipping');
  }

  setIdle(idle) {
    if (this.idle === idle) return;
    this.idle = idle;
    this.idleNote.hidden = !idle;
    this.onIdle(idle);
    if (idle) {
      for (const dd of this.values) dd.textContent = '—';
      this.shownTel = null;
      if (this.mini) this.mini.setAttribute('aria-label', 'Output peak: no meter data');
    }
  }

  // While the chain is bypassed nothing reduces or adds gain: those meters read zero.
  setBypassed(on) {
    if (this.bypassed === on) return;
    this.bypassed = on;
    if (this.bypassNote) this.bypassNote.hidden = !on;
    this.readoutAt = -Infinity;
    this.schedule();
  }

  // The snapshot as the meters show it: the dynamics at zero while bypassed.
  effective(tel) {
    if (!tel || !this.bypassed) return tel;
    const out = { ...tel };
    for (const key of dynamicsKeys) out[key] = 0;
    return out;
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => { this.frame = 0; this.draw(); });
  }

  draw() {
    const t = this.now();
    const dt = this.frameAt ? Math.min((t - this.frameAt) / 1000, 0.25) : 0;
    this.frameAt = t;
    const idle = t - this.lastAt > idleAfterMs || t - this.freshAt > staleAfterMs || !(this.last && this.last.apoActive);
    this.setIdle(idle);
    const tel = idle ? null : this.effective(this.last);

    let moving = false;
    peakBars.forEach((bar, i) => {
      const target = tel ? clamp(linearToDb(tel[bar.key]), peakFloorDb, peakTopDb) : peakFloorDb;
      const fallen = this.shown[i] - fallDbPerSecond * dt;
      this.shown[i] = Math.max(target, fallen, peakFloorDb);
      const h = this.hold[i];
      if (target >= h.db) { h.db = target; h.at = t; }
      else if (t - h.at > holdMs) h.db = Math.max(peakFloorDb, h.db - holdFallDbPerSecond * dt);
      if (this.shown[i] > peakFloorDb || h.db > peakFloorDb) moving = true;
    });

    if (tel && t - this.readoutAt >= readoutEveryMs) {
      this.readoutAt = t;
      this.shownTel = tel;
      readouts.forEach(([, format], i) => {
        const text = format(tel);
        if (this.values[i].textContent !== text) this.values[i].textContent = text;
      });
      if (this.mini) {
        this.mini.setAttribute('aria-label',
          `Output peak: L ${fmtDb(linearToDb(tel.outputPeakLeft))} dBFS, R ${fmtDb(linearToDb(tel.outputPeakRight))} dBFS`);
      }
    }

    this.paint(tel);
    this.paintMini();
    // Keep animating while bars fall back after the signal stops.
    if (moving && (idle || !tel)) this.schedule();
  }

  // Where everything sits for the current size; the parts that never move (scales, labels, bar
  // troughs) are drawn once into a background layer, so a frame only fills the bars.
  layout() {
    const W = this.width, H = this.height;
    const corrH = 30;
    const top = 16, bottom = H - corrH - 18;
    const font = W < 200 ? 9 : 10;
    const labelW = font === 9 ? 21 : 25;   // room for "\u221260" at the left of a scale
    const gap = 3, groupGap = 6;
    const barCount = peakBars.length + dynamicsBars.length;
    // Three scales (dBFS, reduction, automatic), each with its labels before its bars.
    const barW = Math.max(6, Math.min(34, (W - 3 * labelW - gap * (barCount - 3) - groupGap * 1 - 2) / barCount));
    // A wide meter keeps its bars together in the middle.
    const used = 3 * labelW + barCount * barW + gap * (barCount - 3) + groupGap;
    const x0 = Math.max(0, Math.floor((W - used) / 2));
    const bars = [];
    const scales = [];
    let x = x0 + labelW;
    scales.push({ kind: 'peak', x });
    peakBars.forEach((bar, i) => {
      if (i === 2) x += groupGap;
      bars.push({ ...bar, x });
      x += barW + gap;
    });
    x += labelW - gap;
    scales.push({ kind: 'gr', x });
    dynamicsBars.forEach((bar, i) => {
      if (i === 2) { x += labelW - gap; scales.push({ kind: 'auto', x }); }
      bars.push({ ...bar, x });
      x += barW + gap;
    });
    const L = { W, H, top, bottom, gap, barW, bars, cy: H - corrH + 2, cx0: x0 + labelW, cx1: Math.min(W - 2, x - gap), ch: 10 };
    L.yPeak = (db) => top + (peakTopDb - db) / (peakTopDb - peakFloorDb) * (bottom - top);
    L.yReduction = (db) => top + clamp(db, 0, reductionTopDb) / reductionTopDb * (bottom - top);
    L.yAuto = (db) => (top + bottom) / 2 - clamp(db, -autoSpanDb, autoSpanDb) / autoSpanDb * (bottom - top) / 2;
    L.mid = (L.cx0 + L.cx1) / 2;

    const layer = new OffscreenCanvas(Math.max(1, Math.round(W * this.dpr)), Math.max(1, Math.round(H * this.dpr)));
    const g = layer.getContext('2d');
    g.scale(this.dpr, this.dpr);
    g.font = `${font}px system-ui, sans-serif`;
    g.textBaseline = 'middle';
    const drawScale = (scaleX, marks, yOf, format) => {
      g.textAlign = 'right';
      const kept = fittingMarks(marks, yOf);
      for (const db of kept) {
        const y = yOf(db);
        g.fillStyle = db === 0 ? '#b4c0d6' : '#7d8aa4';
        g.fillText(format(db), scaleX - 3, y);
        g.fillStyle = '#24324e';
        g.fillRect(scaleX - 2, Math.round(y), 2, 1);
      }
      return kept;
    };
    const dbText = (db) => (db > 0 ? `+${db}` : db < 0 ? `\u2212${-db}` : '0');
    L.marks = {
      peak: drawScale(scales[0].x, peakMarks, L.yPeak, dbText),
      reduction: drawScale(scales[1].x, reductionMarks, L.yReduction, (db) => String(db)),
      auto: drawScale(scales[2].x, autoMarks, L.yAuto, dbText),
    };
    g.textBaseline = 'alphabetic';
    g.textAlign = 'center';
    // The bars' names in the largest size at which no two neighbours touch; first letters when
    // none fits.
    const labelsFit = (size, short) => {
      g.font = `${size}px system-ui, sans-serif`;
      const w = bars.map((b) => g.measureText(short ? b.label[0] : b.label).width);
      return bars.every((b, i) => i === 0 || (w[i - 1] + w[i]) / 2 + 3 <= b.x - bars[i - 1].x);
    };
    let labelSize = [font, 9, 8].find((size) => labelsFit(size, false));
    const shortLabels = labelSize === undefined;
    if (shortLabels) labelSize = 9;
    g.font = `${labelSize}px system-ui, sans-serif`;
    for (const bar of bars) {
      g.fillStyle = '#0f1626';
      g.fillRect(bar.x, top, barW, bottom - top);
      g.fillStyle = '#8d9ab3';
      g.fillText(shortLabels ? bar.label[0] : bar.label, bar.x + barW / 2, bottom + 12);
    }
    g.font = `${font}px system-ui, sans-serif`;
    // Group names above their bars, and each scale's unit.
    g.fillStyle = '#8d9ab3';
    const groupAt = (i, j, text) => g.fillText(text, (bars[i].x + bars[j].x + barW) / 2, top - 5);
    groupAt(0, 1, 'IN');
    groupAt(2, 3, 'OUT');
    groupAt(4, 5, 'GR dB');
    groupAt(6, 7, 'AUTO');
    g.fillStyle = '#0f1626';
    g.fillRect(L.cx0, L.cy, L.cx1 - L.cx0, L.ch);
    g.fillStyle = '#2a3a5c';
    g.fillRect(L.mid - 0.5, L.cy - 2, 1, L.ch + 4);
    g.fillStyle = '#8d9ab3';
    g.textAlign = 'left';
    g.fillText('\u22121', L.cx0, L.cy + L.ch + 11);
    g.textAlign = 'center';
    g.fillText('correlation', L.mid, L.cy + L.ch + 11);
    g.textAlign = 'right';
    g.fillText('+1', L.cx1, L.cy + L.ch + 11);
    L.background = layer;
    const grad = this.ctx.createLinearGradient(0, bottom, 0, top);
    grad.addColorStop(0, '#2fbf8f');
    grad.addColorStop(0.75, '#d8e05a');
    grad.addColorStop(0.92, '#ff5d6c');
    L.peakGradient = grad;
    return L;
  }

  paint(tel) {
    if (!this.L || this.L.W !== this.width || this.L.H !== this.height || this.L.dpr !== this.dpr) {
      this.L = this.layout();
      this.L.dpr = this.dpr;
    }
    const L = this.L;
    const g = this.ctx;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, this.canvas.width, this.canvas.height);
    g.drawImage(L.background, 0, 0);
    g.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);

    g.fillStyle = L.peakGradient;
    peakBars.forEach((_, i) => {
      const y = L.yPeak(this.shown[i]);
      g.fillRect(L.bars[i].x, y, L.barW, L.bottom - y);
    });
    peakBars.forEach((_, i) => {
      const hold = this.hold[i].db;
      if (hold <= peakFloorDb) return;
      g.fillStyle = hold >= -0.1 ? '#ff5d6c' : '#eef3fb';
      g.fillRect(L.bars[i].x, L.yPeak(hold) - 1, L.barW, 2);
    });
    for (const bar of L.bars.slice(peakBars.length)) {
      const raw = tel ? tel[bar.key] : 0;
      const v = Number.isFinite(raw) ? raw : 0;
      g.fillStyle = bar.colour;
      if (bar.scale === 'gr') {
        // Reductions grow down from 0 dB at the top.
        const y = L.yReduction(Math.abs(v));
        g.fillRect(bar.x, L.top, L.barW, y - L.top);
      } else {
        // Headroom below the centre line, makeup above it.
        const y0 = L.yAuto(0), y = L.yAuto(v);
        g.fillRect(bar.x, Math.min(y0, y), L.barW, Math.max(Math.abs(y - y0), v !== 0 ? 1 : 0));
      }
    }
    const shown = tel && this.shownTel;
    if (shown) {
      const c = correlationOf(this.shownTel);
      const px = L.mid + c * (L.cx1 - L.cx0) / 2;
      g.fillStyle = c < 0 ? '#ff5d6c' : '#5fd4ff';
      g.fillRect(Math.min(L.mid, px), L.cy, Math.abs(px - L.mid), L.ch);
    }
  }

  // The title bar's output meter: left and right output peaks as two thin bars with their hold.
  paintMini() {
    const g = this.miniCtx;
    if (!g || this.miniSize.w <= 1) return;
    const dpr = window.devicePixelRatio || 1;
    const { w, h } = this.miniSize;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, this.mini.width, this.mini.height);
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const barH = Math.max(2, (h - 3) / 2);
    const xOf = (db) => (clamp(db, peakFloorDb, peakTopDb) - peakFloorDb) / (peakTopDb - peakFloorDb) * w;
    const zeroX = Math.round(xOf(0));
    [2, 3].forEach((k, row) => {
      const y = row * (barH + 3);
      g.fillStyle = '#1a2337';
      g.fillRect(0, y, w, barH);
      const x = xOf(this.shown[k]);
      g.fillStyle = this.shown[k] > -0.5 ? '#ff5d6c' : this.shown[k] > -12 ? '#d8e05a' : '#2fbf8f';
      g.fillRect(0, y, x, barH);
      const hold = this.hold[k].db;
      if (hold > peakFloorDb) {
        g.fillStyle = '#eef3fb';
        g.fillRect(Math.min(w - 2, xOf(hold)), y, 2, barH);
      }
    });
    g.fillStyle = '#8d9ab3';
    g.fillRect(zeroX, 0, 1, h);
  }
}
