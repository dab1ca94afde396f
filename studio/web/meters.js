// Meters: input and output peaks per channel with peak hold on a dBFS scale, compressor and limiter
// gain reduction, automatic headroom and makeup, and correlation, drawn on one canvas in animation
// frames; numeric readouts refreshed a few times a second; an idle state when telemetry stops.
import { telemetryFields } from './config_fields.js';

const peakFloorDb = -60;
const peakTopDb = 3;
const holdMs = 1500;
const fallDbPerSecond = 26;
const holdFallDbPerSecond = 14;
const idleAfterMs = 700;     // no TELEMETRY messages for this long
const staleAfterMs = 1500;   // or the same snapshot over and over: nothing writes the block
const readoutEveryMs = 150;

export const linearToDb = (x) => 20 * Math.log10(Math.max(Number.isFinite(x) ? Math.abs(x) : 0, 1e-6));
const clamp = (x, lo, hi) => Math.min(Math.max(x, lo), hi);

// The bars: what each shows, its scale and how it is drawn.
const peakBars = [
  { key: 'inputPeakLeft', label: 'L', group: 'IN' },
  { key: 'inputPeakRight', label: 'R' },
  { key: 'outputPeakLeft', label: 'L', group: 'OUT' },
  { key: 'outputPeakRight', label: 'R' },
];
// The gain reductions have no upper bound; their bars show the first 24 and 12 dB.
const telemetryRange = (name) => telemetryFields.find((f) => f.name === name);
const dynamicsBars = [
  { key: 'compressorGrDb', label: 'Cmp', group: 'GR', lo: 0, hi: 24, down: true, colour: '#ffb347' },
  { key: 'limiterGrDb', label: 'Lim', lo: 0, hi: 12, down: true, colour: '#ff6b6b' },
  { key: 'smartHeadroomDb', label: 'Hd', group: 'AUTO', lo: telemetryRange('smartHeadroomDb').min, hi: telemetryRange('smartHeadroomDb').max, down: true, colour: '#c77dff' },
  { key: 'smartMakeupDb', label: 'Mk', lo: telemetryRange('smartMakeupDb').min, hi: telemetryRange('smartMakeupDb').max, down: false, colour: '#4fe0a0' },
];

// Readouts in the order they are listed.
const readouts = [
  ['In L / R dBFS', (t) => `${fmtDb(linearToDb(t.inputPeakLeft))} / ${fmtDb(linearToDb(t.inputPeakRight))}`],
  ['Out L / R dBFS', (t) => `${fmtDb(linearToDb(t.outputPeakLeft))} / ${fmtDb(linearToDb(t.outputPeakRight))}`],
  ['Compressor', (t) => `${signed(-Math.abs(t.compressorGrDb), 1)} dB`],
  ['Limiter', (t) => `${signed(-Math.abs(t.limiterGrDb), 1)} dB`],
  ['Headroom', (t) => `${signed(t.smartHeadroomDb, 1)} dB`],
  ['Makeup', (t) => `${signed(t.smartMakeupDb, 1)} dB`],
  ['Correlation', (t) => signed(t.correlation, 2)],
];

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
  constructor(canvas, readoutList, idleNote, clipButton, onIdle = () => {}, now = () => performance.now()) {
    this.onIdle = onIdle;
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
    if (idle) for (const dd of this.values) dd.textContent = '—';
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
    const tel = idle ? null : this.last;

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
      readouts.forEach(([, format], i) => {
        const text = format(tel);
        if (this.values[i].textContent !== text) this.values[i].textContent = text;
      });
    }

    this.paint(tel);
    // Keep animating while bars fall back after the signal stops.
    if (moving && (idle || !tel)) this.schedule();
  }

  // Where everything sits for the current size; the parts that never move are drawn once into a
  // background layer, so a frame only fills the bars.
  layout() {
    const W = this.width, H = this.height;
    const corrH = 26;
    const top = 14, bottom = H - corrH - 16;
    const scaleW = 24;
    const gap = 4, groupGap = 8;
    const barCount = peakBars.length + dynamicsBars.length;
    const barW = Math.max(8, (W - scaleW - gap * (barCount - 1) - groupGap * 2) / barCount);
    const bars = [];
    let x = scaleW;
    peakBars.forEach((bar, i) => {
      if (i === 2) x += groupGap;
      bars.push({ ...bar, x });
      x += barW + gap;
    });
    x += groupGap;
    dynamicsBars.forEach((bar) => { bars.push({ ...bar, x }); x += barW + gap; });
    const L = { W, H, top, bottom, scaleW, gap, barW, bars, cy: H - corrH + 4, cx0: scaleW, cx1: W - 2, ch: 10 };
    L.yPeak = (db) => top + (peakTopDb - db) / (peakTopDb - peakFloorDb) * (bottom - top);
    L.mid = (L.cx0 + L.cx1) / 2;

    const layer = new OffscreenCanvas(Math.max(1, Math.round(W * this.dpr)), Math.max(1, Math.round(H * this.dpr)));
    const g = layer.getContext('2d');
    g.scale(this.dpr, this.dpr);
    g.font = barW < 22 ? '9px system-ui, sans-serif' : '10px system-ui, sans-serif';
    g.fillStyle = '#6d7a94';
    g.textAlign = 'right';
    let lastLabelY = -Infinity;
    for (const db of [3, 0, -6, -12, -18, -24, -36, -48, -60]) {
      const y = L.yPeak(db) + 3;
      if (y - lastLabelY < 10) continue;  // a short meter shows fewer marks
      g.fillText(String(db), scaleW - 4, y);
      lastLabelY = y;
    }
    g.textAlign = 'center';
    for (const bar of bars) {
      g.fillStyle = '#0f1626';
      g.fillRect(bar.x, top, barW, bottom - top);
      g.fillStyle = '#8d9ab3';
      g.fillText(bar.label, bar.x + barW / 2, bottom + 11);
      if (bar.group) g.fillText(bar.group, bar.x + barW + gap / 2, top - 4);
    }
    g.fillStyle = '#0f1626';
    g.fillRect(L.cx0, L.cy, L.cx1 - L.cx0, L.ch);
    g.fillStyle = '#2a3a5c';
    g.fillRect(L.mid - 0.5, L.cy - 2, 1, L.ch + 4);
    g.fillStyle = '#8d9ab3';
    g.textAlign = 'left';
    g.fillText('\u22121', L.cx0, L.cy + L.ch + 10);
    g.textAlign = 'center';
    g.fillText('correlation', L.mid, L.cy + L.ch + 10);
    g.textAlign = 'right';
    g.fillText('+1', L.cx1, L.cy + L.ch + 10);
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
      const v = tel ? clamp(tel[bar.key], Math.min(bar.lo, bar.hi), Math.max(bar.lo, bar.hi)) : 0;
      const frac = bar.down ? Math.abs(v) / Math.max(Math.abs(bar.lo), Math.abs(bar.hi)) : (v - bar.lo) / (bar.hi - bar.lo);
      const len = clamp(Number.isFinite(frac) ? frac : 0, 0, 1) * (L.bottom - L.top);
      g.fillStyle = bar.colour;
      if (bar.down) g.fillRect(bar.x, L.top, L.barW, len);
      else g.fillRect(bar.x, L.bottom - len, L.barW, len);
    }
    if (tel) {
      const c = clamp(Number.isFinite(tel.correlation) ? tel.correlation : 0, -1, 1);
      const px = L.mid + c * (L.cx1 - L.cx0) / 2;
      g.fillStyle = c < 0 ? '#ff5d6c' : '#5fd4ff';
      g.fillRect(Math.min(L.mid, px), L.cy, Math.abs(px - L.mid), L.ch);
    }
  }
}
