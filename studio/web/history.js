// Undo and redo of the page's configuration: each entry is a whole configuration with the preset id
// it was shown under. Bypass is a listening switch, not an edit, so it is neither recorded nor
// restored (an entry's bypass flag is ignored).
//
//   const history = new History();
//   history.reset({ config, presetId });                  // the starting point, no step
//   history.record({ config, presetId }, 'output.outputGainDb');  // after a change
//   const entry = history.undo();                         // the entry to show again, or null
//
// Changes of the same control within mergeMs of each other make one step (a run of arrow keys).

export const historyLimit = 200;
const mergeMs = 1000;

// Equal as the studio would store them: numbers within the four decimals it writes.
export function sameConfig(a, b, { ignore = [] } = {}) {
  return same(a, b, '', new Set(ignore));
}

function same(a, b, path, ignore) {
  if (ignore.has(path)) return true;
  if (typeof a === 'number' && typeof b === 'number') return Math.abs(a - b) <= 5e-4 + 1e-6 * Math.abs(b);
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((x, i) => same(x, b[i], `${path}[]`, ignore));
  }
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const k of keys) if (!same(a[k], b[k], path ? `${path}.${k}` : k, ignore)) return false;
    return true;
  }
  return a === b;
}

const withoutBypass = ['output.bypass'];
const copy = (entry) => ({ config: structuredClone(entry.config), presetId: entry.presetId });

export class History {
  constructor(limit = historyLimit, now = () => performance.now()) {
    this.limit = limit;
    this.now = now;
    this.undoStack = [];
    this.redoStack = [];
    this.current = null;
    this.lastKey = null;
    this.lastAt = -Infinity;
  }

  get canUndo() { return this.undoStack.length > 0; }
  get canRedo() { return this.redoStack.length > 0; }

  reset(entry) {
    this.undoStack = [];
    this.redoStack = [];
    this.current = copy(entry);
    this.lastKey = null;
  }

  // Takes the shown entry; true when it became a step of its own or joined the last one.
  record(entry, mergeKey = null) {
    if (!this.current) { this.reset(entry); return false; }
    if (sameConfig(this.current.config, entry.config, { ignore: withoutBypass }) && this.current.presetId === entry.presetId) return false;
    const t = this.now();
    const merge = mergeKey !== null && mergeKey === this.lastKey && t - this.lastAt < mergeMs && this.undoStack.length > 0;
    if (!merge) {
      this.undoStack.push(this.current);
      if (this.undoStack.length > this.limit) this.undoStack.shift();
    }
    this.redoStack = [];
    this.current = copy(entry);
    this.lastKey = mergeKey;
    this.lastAt = t;
    return true;
  }

  undo() { return this.step(this.undoStack, this.redoStack); }
  redo() { return this.step(this.redoStack, this.undoStack); }

  step(from, to) {
    if (!from.length) return null;
    to.push(this.current);
    this.current = from.pop();
    this.lastKey = null;
    return copy(this.current);
  }
}
