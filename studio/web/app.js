// The studio's full interface: the equaliser graph over the live spectra, the band editor, the
// meters, the settings of every stage, the preset browser and the studio's commands. It learns the
// state only from STATE_SYNC, TELEMETRY and PRESET_IO_RESULT and changes it only through the
// page protocol's commands.
import { createProtocolClient } from './protocol.js';
import {
  EqGraph,
  bandColours,
  describeBand,
  formatFrequency,
  roundFrequency,
  minFrequency,
  maxFrequency,
} from './eq_graph.js';
import { clamp, normalizeBand, usesGain, usesQ, isCutType } from './eq_response.js';
import { Meters } from './meters.js';
import { SettingsPanel, decimalsOf } from './controls.js';
import { PresetBrowser } from './presets.js';
import { configGroups, configFields, bandFields, bandCountMax as maxBands } from './config_fields.js';
import { History, sameConfig } from './history.js';
import { LevelMatch } from './compare.js';

const $ = (id) => document.getElementById(id);

// The settings panel's groups: every group but the equaliser (which has its own view), each with its
// members; bypass lives in the title bar.
function settingsGroups() {
  return configGroups.filter((g) => g.id !== 'eq').map((g) => ({
    key: g.id,
    label: g.label,
    fields: configFields.filter((f) => f.group === g.id && f.path !== 'output.bypass').map((f) => ({ ...f, kind: f.type })),
  }));
}
const bandFieldsByName = Object.fromEntries(bandFields.map((f) => [f.name, f]));
const bandFieldTable = () => bandFieldsByName;

const state = {
  config: null,            // the configuration as this page knows it (host's STATE_SYNC plus own edits)
  presets: [],
  activePresetId: '',
  ipcFileBacked: false,
  configuratorPath: '',
  selectedBand: null,      // a band object of state.config.eq
  connected: false,
  synced: false,
  telemetry: null,
  telemetryCount: 0,
  stateSyncCount: 0,
};
window.ostrelStudio = state;

// --- sending: one UPDATE_CONFIG per display frame at most, the last value always sent ---

let pending = null;
let pendingFrame = 0;
// A settled change (final) also becomes an undo step; changes of one control (mergeKey) in quick
// succession make a single step.
function queueUpdate(partial, final, mergeKey = null) {
  pending = mergeDeep(pending || {}, partial);
  if (final) {
    flushUpdate();
    recordStep(mergeKey);
  } else if (!pendingFrame) pendingFrame = requestAnimationFrame(flushUpdate);
}
function flushUpdate() {
  if (pendingFrame) { cancelAnimationFrame(pendingFrame); pendingFrame = 0; }
  if (!pending) return;
  const config = pending;
  pending = null;
  sendConfig(config);
  state.activePresetId = 'custom';
  showActivePreset();
}

// What goes to the studio: the page's configuration, with the level match's offset on the output
// gain it plays. state.config never holds the offset, so saving and exporting never see it.
function sendConfig(partial, presetId) {
  let out = partial;
  if (ab.playedOffsetDb !== 0 && partial.output && 'outputGainDb' in partial.output) {
    out = { ...partial, output: { ...partial.output, outputGainDb: partial.output.outputGainDb + ab.playedOffsetDb } };
  }
  link.updateConfig(out, presetId);
}
function mergeDeep(into, from) {
  for (const [k, v] of Object.entries(from)) {
    if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object') mergeDeep(into[k], v);
    else into[k] = v;
  }
  return into;
}

// --- the equaliser ---

// Keeps the bands as the host will hold them: each band normalised, sorted by frequency (stable),
// so indices and colours on the page match the host's next STATE_SYNC.
function normaliseBands() {
  const bands = state.config.eq;
  for (const b of bands) Object.assign(b, normalizeBand(b));
  for (let i = 1; i < bands.length; i++) {
    const key = bands[i];
    let j = i;
    while (j > 0 && bands[j - 1].frequency > key.frequency) { bands[j] = bands[j - 1]; j--; }
    bands[j] = key;
  }
}

function eqChanged(final, mergeKey = null) {
  normaliseBands();
  queueUpdate({ eqEnabled: state.config.eqEnabled, eq: state.config.eq.map((b) => ({ ...b })) }, final, mergeKey);
  showEq();
}

function selectBand(band) {
  state.selectedBand = band;
  showEq();
}

function addBand(band) {
  if (!state.config || state.config.eq.length >= maxBands) {
    toast(`At most ${maxBands} bands`, true);
    return;
  }
  const b = normalizeBand(band);
  state.config.eq.push(b);
  state.selectedBand = b;
  eqChanged(true);
}

function removeBand(band) {
  const bands = state.config.eq;
  const i = bands.indexOf(band);
  if (i < 0) return;
  bands.splice(i, 1);
  state.selectedBand = bands[Math.min(i, bands.length - 1)] || null;
  eqChanged(true);
}

const graph = new EqGraph($('eq-graph'), $('eq-spectra'), {
  onEdit: (band, final) => { eqChanged(final, `band-${state.config.eq.indexOf(band)}`); },
  onSelect: selectBand,
  onAdd: addBand,
  onRemove: removeBand,
});

$('band-add').addEventListener('click', () => {
  const bands = state.config ? state.config.eq : [];
  // A new band goes into the widest gap between the existing ones.
  const fs = [minFrequency, ...bands.map((b) => b.frequency), maxFrequency];
  let best = 1000, widest = 0;
  for (let i = 1; i < fs.length; i++) {
    const r = fs[i] / fs[i - 1];
    if (r > widest) { widest = r; best = Math.sqrt(fs[i] * fs[i - 1]); }
  }
  addBand({ type: 2, frequency: roundFrequency(best), gainDb: 0, q: 1, slope: 12, enabled: true });
});
$('eq-enabled').addEventListener('change', (e) => {
  state.config.eqEnabled = e.target.checked;
  eqChanged(true);
});

// The band tabs: one per band, arrow keys move between them.
const bandTabs = $('band-tabs');
bandTabs.addEventListener('click', (e) => {
  const tab = e.target.closest('[role=tab]');
  if (tab) selectBand(state.config.eq[Number(tab.dataset.index)]);
});
bandTabs.addEventListener('keydown', (e) => {
  const n = state.config ? state.config.eq.length : 0;
  if (!n) return;
  const i = state.config.eq.indexOf(state.selectedBand);
  let next = null;
  if (e.key === 'ArrowRight') next = (i + 1) % n;
  else if (e.key === 'ArrowLeft') next = (i - 1 + n) % n;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = n - 1;
  else if (e.key === 'Delete') { removeBand(state.selectedBand); focusSelectedTab(); e.preventDefault(); return; }
  if (next === null) return;
  e.preventDefault();
  selectBand(state.config.eq[next]);
  focusSelectedTab();
});
function focusSelectedTab() {
  const tab = bandTabs.querySelector('[aria-selected=true]');
  if (tab) tab.focus();
}

function renderBandTabs() {
  const bands = state.config ? state.config.eq : [];
  const tabs = bands.map((band, i) => {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.setAttribute('role', 'tab');
    tab.className = 'band-tab' + (band.enabled ? '' : ' off');
    tab.dataset.index = String(i);
    tab.textContent = String(i + 1);
    tab.style.borderColor = bandColours[i % bandColours.length];
    const selected = band === state.selectedBand;
    tab.setAttribute('aria-selected', String(selected));
    tab.setAttribute('aria-controls', 'band-editor');
    tab.tabIndex = selected || (!state.selectedBand && i === 0) ? 0 : -1;
    tab.setAttribute('aria-label', `Band ${i + 1}: ${describeBand(normalizeBand(band))}${band.enabled ? '' : ', off'}`);
    return tab;
  });
  // Rebuild only when something visible changed, so focus and hover survive a drag.
  const key = tabs.map((t) => t.getAttribute('aria-label') + t.getAttribute('aria-selected')).join('|');
  if (bandTabs.dataset.key === key) return;
  const hadFocus = bandTabs.contains(document.activeElement);
  bandTabs.dataset.key = key;
  bandTabs.replaceChildren(...tabs);
  if (hadFocus) focusSelectedTab();
  $('band-add').disabled = !state.connected || bands.length >= maxBands;
}

// The band editor: type, frequency, gain, Q, slope and on/off of the selected band.
const editor = $('band-editor');
const bandControls = buildBandEditor();

function buildBandEditor() {
  const fields = bandFieldTable();
  const controls = {};
  const field = (name, labelText, input, extra) => {
    const wrap = document.createElement('div');
    wrap.className = 'field';
    const label = document.createElement('label');
    label.htmlFor = input.id;
    label.textContent = labelText;
    wrap.append(label, input);
    if (extra) wrap.append(extra);
    wrap.addEventListener('dblclick', (e) => { e.preventDefault(); resetBandField(name); });
    return wrap;
  };
  const select = (name) => {
    const s = document.createElement('select');
    s.id = `band-${name}`;
    for (const o of fields[name].options) {
      const opt = document.createElement('option');
      opt.value = String(o.value);
      opt.textContent = o.label;
      s.append(opt);
    }
    s.addEventListener('change', () => editBand({ [name]: Number(s.value) }, true));
    return s;
  };
  const slider = (name, toSlider, fromSlider, steps, format) => {
    const f = fields[name];
    const range = document.createElement('input');
    range.type = 'range';
    range.id = `band-${name}`;
    range.min = '0';
    range.max = String(steps);
    range.step = '1';
    const number = document.createElement('input');
    number.type = 'number';
    number.min = String(f.min);
    number.max = String(f.max);
    number.step = String(f.step);
    number.setAttribute('aria-label', `${f.label} value${f.unit ? ` in ${f.unit}` : ''}`);
    range.addEventListener('input', () => editBand({ [name]: fromSlider(Number(range.value)) }, false));
    range.addEventListener('change', () => editBand({ [name]: fromSlider(Number(range.value)) }, true));
    number.addEventListener('change', () => {
      const v = Number(number.value);
      if (number.value.trim() !== '' && Number.isFinite(v)) editBand({ [name]: clamp(v, f.min, f.max) }, true);
      else showBandEditor();
    });
    controls[name] = { range, number, toSlider, format, decimals: decimalsOf(f.step) };
    return field(name, f.unit ? `${f.label}` : f.label, range, number);
  };
  const logSteps = 1000;
  const fMin = fields.frequency.min, fMax = fields.frequency.max;
  const toLog = (f) => Math.round(Math.log(f / fMin) / Math.log(fMax / fMin) * logSteps);
  const fromLog = (p) => roundFrequency(fMin * Math.pow(fMax / fMin, p / logSteps));
  const linear = (name, steps) => {
    const f = fields[name];
    return [(v) => Math.round((v - f.min) / (f.max - f.min) * steps),
      (p) => Math.round((f.min + p / steps * (f.max - f.min)) / f.step) * f.step];
  };
  const qSteps = 1000;
  const qMin = fields.q.min, qMax = fields.q.max;
  const toQ = (q) => Math.round(Math.log(q / qMin) / Math.log(qMax / qMin) * qSteps);
  const fromQ = (p) => Math.round(qMin * Math.pow(qMax / qMin, p / qSteps) * 1000) / 1000;

  const typeSelect = select('type');
  const slopeSelect = select('slope');
  const enabled = document.createElement('input');
  enabled.type = 'checkbox';
  enabled.id = 'band-enabled';
  enabled.addEventListener('change', () => editBand({ enabled: enabled.checked }, true));
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.id = 'band-remove';
  remove.textContent = 'Remove band';
  remove.addEventListener('click', () => state.selectedBand && removeBand(state.selectedBand));
  const empty = document.createElement('span');
  empty.className = 'empty';
  empty.textContent = 'No band selected — double-click the graph or press “Add band”.';

  const [gainTo, gainFrom] = linear('gainDb', 480);
  const parts = {
    type: field('type', fields.type.label, typeSelect),
    frequency: slider('frequency', toLog, fromLog, logSteps, (v) => formatFrequency(v)),
    gainDb: slider('gainDb', gainTo, gainFrom, 480, (v) => `${v > 0 ? '+' : ''}${v.toFixed(1)} dB`),
    q: slider('q', toQ, fromQ, qSteps, (v) => `Q ${v.toFixed(2)}`),
    slope: field('slope', fields.slope.label, slopeSelect),
    enabled: field('enabled', fields.enabled.label, enabled),
  };
  controls.type = { select: typeSelect };
  controls.slope = { select: slopeSelect };
  controls.enabled = { checkbox: enabled };
  controls.parts = parts;
  controls.remove = remove;
  controls.empty = empty;
  editor.append(empty, ...Object.values(parts), remove);
  return controls;
}

function editBand(changes, final) {
  const band = state.selectedBand;
  if (!band) return;
  const key = `band-${state.config.eq.indexOf(band)}-${Object.keys(changes).join()}`;
  Object.assign(band, changes);
  eqChanged(final, key);
}

function showBandEditor() {
  const band = state.selectedBand;
  const c = bandControls;
  c.empty.hidden = !!band;
  for (const part of Object.values(c.parts)) part.hidden = !band;
  c.remove.hidden = !band;
  if (!band) return;
  const b = normalizeBand(band);
  c.type.select.value = String(b.type);
  c.slope.select.value = String(b.slope);
  c.enabled.checkbox.checked = b.enabled;
  for (const name of ['frequency', 'gainDb', 'q']) {
    const ctl = c[name];
    const v = b[name];
    ctl.range.value = String(ctl.toSlider(v));
    ctl.range.setAttribute('aria-valuetext', ctl.format(v));
    const text = v.toFixed(ctl.decimals);
    if (document.activeElement !== ctl.number && ctl.number.value !== text) ctl.number.value = text;
  }
  const gainOn = usesGain(b.type), qOn = usesQ(b.type), slopeOn = isCutType(b.type);
  for (const el of [c.gainDb.range, c.gainDb.number]) el.disabled = !gainOn || !state.connected;
  for (const el of [c.q.range, c.q.number]) el.disabled = !qOn || !state.connected;
  c.slope.select.disabled = !slopeOn || !state.connected;
  const i = state.config.eq.indexOf(band);
  editor.setAttribute('aria-label', `Band ${i + 1}`);
  editor.style.setProperty('--band-colour', bandColours[i % bandColours.length]);
}

function showEq() {
  if (!state.config) return;
  if (state.selectedBand && !state.config.eq.includes(state.selectedBand)) state.selectedBand = null;
  $('eq-enabled').checked = state.config.eqEnabled;
  graph.setBands(state.config.eq, state.config.eqEnabled, state.selectedBand);
  renderBandTabs();
  showBandEditor();
}

// The preset value of a member: the active preset's, or the last preset the host reported.
let basePresetId = '';
function basePreset() {
  return state.presets.find((p) => p.id === basePresetId) || null;
}
function resetBandField(name) {
  const band = state.selectedBand;
  const preset = basePreset();
  if (!band || !preset) return;
  const i = state.config.eq.indexOf(band);
  const source = preset.config.eq[i];
  const value = source ? source[name] : bandFieldTable()[name].default;
  editBand({ [name]: value }, true);
}

// --- the settings of the other stages ---

const groups = settingsGroups();
const settings = new SettingsPanel($('settings-groups'), groups, {
  onChange: (groupKey, name, value, final) => {
    state.config[groupKey][name] = value;
    queueUpdate({ [groupKey]: { [name]: value } }, final, `${groupKey}.${name}`);
    if (groupKey === 'output' && name === 'bypass') showBypass();
  },
  resetValue: (groupKey, name) => {
    const preset = basePreset();
    if (preset) return preset.config[groupKey][name];
    const field = groups.find((g) => g.key === groupKey)?.fields.find((f) => f.name === name);
    return field ? field.default : undefined;
  },
});

// --- presets ---

const presets = new PresetBrowser({
  list: $('preset-list'), description: $('preset-description'), apply: $('preset-apply'), save: $('preset-save'),
  overwrite: $('preset-overwrite'), remove: $('preset-delete'), exportButton: $('preset-export'), importButton: $('preset-import'),
  search: $('preset-search'),
}, {
  apply: (p) => { flushUpdate(); link.applyPreset(p.id); },
  saveAs: async (p) => {
    const name = await askName('Save current settings as a preset', p && p.custom ? `${p.name} copy` : '');
    if (name !== null) { flushUpdate(); link.saveCustomPreset(name, { config: state.config }); }
  },
  overwrite: (p) => { flushUpdate(); link.saveCustomPreset(p.name, { targetId: p.id, config: state.config }); },
  remove: async (p) => {
    if (await confirmDelete(p)) link.deleteCustomPreset(p.id);
  },
  exportPreset: (p) => {
    // The active preset exports what the page shows (with any edits); another exports as stored.
    const config = p.id === state.activePresetId || p.id === basePresetId ? state.config : p.config;
    flushUpdate();
    link.exportPresetFile(p.name, config);
  },
  importFile: () => {
    // Without the studio's file dialogs the file comes from the page's own file input.
    if (link.state.studioInfo && !link.state.studioInfo.fileDialogs) {
      const input = $('import-file');
      input.value = '';
      input.click();
    } else {
      link.importPresetFile();
    }
  },
});

// A file chosen in the page goes to the studio through its upload address (beside the page).
const maxImportBytes = 2 * 1024 * 1024;
$('import-file').addEventListener('change', async (e) => {
  const file = e.target.files && e.target.files[0];
  if (!file) return;
  const fail = (why) => toast(`Import failed: ${file.name}: ${why}`, true);
  if (file.size === 0) return fail('the file is empty');
  if (file.size > maxImportBytes) return fail('the file is larger than 2 MiB');
  try {
    const response = await fetch(new URL(`upload?name=${encodeURIComponent(file.name)}`, window.location.href), {
      method: 'POST', body: file, cache: 'no-store',
    });
    // The result comes as PRESET_IO_RESULT; only a refused upload is reported here.
    if (!response.ok) fail((await response.text()).trim() || `the studio answered ${response.status}`);
  } catch (error) {
    fail(`the studio could not be reached (${error.message})`);
  }
});

// An export offered as a download: the browser saves it like any other download.
function startDownload(d) {
  const a = document.createElement('a');
  a.href = new URL(d.href, window.location.href).href;
  a.download = d.fileName;
  a.rel = 'noreferrer';
  document.body.append(a);
  a.click();
  a.remove();
}

function askName(title, initial) {
  const dialog = $('name-dialog');
  $('name-dialog-title').textContent = title;
  const input = $('name-input');
  input.value = initial;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const name = input.value.trim();
      resolve(dialog.returnValue === 'ok' && name ? name : null);
    }, { once: true });
    dialog.returnValue = '';
    dialog.showModal();
    input.select();
  });
}

function confirmDelete(preset) {
  const dialog = $('confirm-dialog');
  $('confirm-text').textContent = `Delete the custom preset “${preset.name}”? This cannot be undone.`;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

let toastTimer = 0;
function toast(text, isError) {
  const el = $('toast');
  el.textContent = text;
  el.classList.toggle('error', !!isError);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 4000);
}

function describePresetIo(r) {
  const name = r.name ? `“${r.name}”` : 'the preset';
  switch (r.action) {
    case 'save': return r.ok ? `Saved ${name}` : `Could not save ${name}`;
    case 'overwrite': return r.ok ? `Overwrote ${name}` : `Could not overwrite ${name}`;
    case 'export':
      if (r.ok) return r.path.includes('/') || r.path.includes('\\') ? `Exported ${name} to ${r.path}` : `Exported ${name} as the download ${r.path}`;
      return `Export failed${r.path ? `: ${r.path}` : ''}${r.error ? `: ${r.error}` : ''}`;
    case 'import':
      if (!r.ok) return `Import failed${r.path ? `: ${r.path}` : ''}${r.error ? `: ${r.error}` : ''}`;
      return r.count === 1 ? `Imported ${name} from ${r.path}` : `Imported ${r.count} presets from ${r.path}`;
    default: return `${r.action}: ${r.ok ? 'done' : 'failed'}`;
  }
}

// --- header: bypass, status, the studio's menu ---

function showBypass() {
  const on = !!(state.config && state.config.output.bypass);
  const b = $('bypass');
  b.setAttribute('aria-pressed', String(on));
  b.textContent = on ? 'Bypassed' : 'Bypass';
  meters.setBypassed(on);
}
$('bypass').addEventListener('click', () => {
  if (!state.config) return;
  const on = !state.config.output.bypass;
  state.config.output.bypass = on;
  flushUpdate();
  link.setBypass(on);
  showBypass();
  settings.setValues(state.config);
});

function showActivePreset() {
  const p = state.presets.find((x) => x.id === state.activePresetId);
  $('active-preset-name').textContent = p ? p.name : state.activePresetId === 'custom' ? 'Custom settings' : state.activePresetId || '—';
  for (const item of $('preset-list').children) {
    const active = item.dataset.id === state.activePresetId;
    item.classList.toggle('active', active);
    const kind = item.querySelector('.kind');
    const p2 = state.presets.find((x) => x.id === item.dataset.id);
    if (kind && p2) kind.textContent = (p2.custom ? 'Custom' : 'Built-in') + (active ? ' · active' : '');
  }
}

function setChip(id, text, on) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
  const s = on === true ? 'on' : on === 'warn' ? 'warn' : 'off';
  if (el.dataset.state !== s) el.dataset.state = s;
}

// The studio's menu: the tray menu's commands, offered in the page.
const menuButton = $('menu-button');
const menu = $('studio-menu');
function buildMenu() {
  const items = [];
  const item = (label, role, onSelect, checked) => {
    const li = document.createElement('li');
    li.setAttribute('role', role);
    li.tabIndex = -1;
    li.textContent = label;
    if (checked !== undefined) li.setAttribute('aria-checked', String(checked));
    li.addEventListener('click', () => { closeMenu(); onSelect(); });
    items.push(li);
  };
  const separator = () => { const li = document.createElement('li'); li.setAttribute('role', 'separator'); items.push(li); };
  const bypass = !!(state.config && state.config.output.bypass);
  item('Bypass Master FX', 'menuitemcheckbox', () => $('bypass').click(), bypass);
  separator();
  for (const p of state.presets.filter((x) => !x.custom)) {
    item(p.name, 'menuitemradio', () => { flushUpdate(); link.applyPreset(p.id); }, p.id === state.activePresetId);
  }
  separator();
  item('Open Audio Endpoint Setup Help', 'menuitem', () => link.trayCommand('setup-help'));
  separator();
  item('Exit Studio (APO stays active)', 'menuitem', () => { exitRequested = true; link.trayCommand('exit'); });
  // A rebuild while the menu is open (a STATE_SYNC came) keeps the keyboard on the same item.
  const focused = [...menu.children].indexOf(document.activeElement);
  menu.replaceChildren(...items);
  if (focused >= 0 && items[focused]) items[focused].focus();
}
function openMenu() {
  buildMenu();
  menu.hidden = false;
  menuButton.setAttribute('aria-expanded', 'true');
  const first = menu.querySelector('[role^=menuitem]');
  if (first) first.focus();
}
function closeMenu(focusButton) {
  if (menu.hidden) return;
  menu.hidden = true;
  menuButton.setAttribute('aria-expanded', 'false');
  if (focusButton) menuButton.focus();
}
menuButton.addEventListener('click', () => (menu.hidden ? openMenu() : closeMenu()));
menuButton.addEventListener('keydown', (e) => { if (e.key === 'ArrowDown') { e.preventDefault(); openMenu(); } });
menu.addEventListener('keydown', (e) => {
  const items = [...menu.querySelectorAll('[role^=menuitem]')];
  const i = items.indexOf(document.activeElement);
  if (e.key === 'ArrowDown') items[(i + 1) % items.length].focus();
  else if (e.key === 'ArrowUp') items[(i - 1 + items.length) % items.length].focus();
  else if (e.key === 'Home') items[0].focus();
  else if (e.key === 'End') items[items.length - 1].focus();
  else if (e.key === 'Escape' || e.key === 'Tab') { closeMenu(e.key === 'Escape'); if (e.key === 'Tab') return; }
  else if (e.key === 'Enter' || e.key === ' ') { if (i >= 0) items[i].click(); menuButton.focus(); }
  else return;
  e.preventDefault();
});
document.addEventListener('pointerdown', (e) => { if (!menu.hidden && !e.target.closest('.menu-wrap')) closeMenu(); });

// A message box of the studio: one element per line. Prose wraps at its spaces; a command line
// (one that starts with a quoted program path) is never broken and scrolls when it is too long.
function showMessageBox(caption, text) {
  $('help-dialog-title').textContent = caption;
  $('help-text').replaceChildren(...String(text).split('\n').map((line) => {
    const command = /^['"]/.test(line);
    const el = document.createElement(command ? 'code' : 'div');
    el.className = command ? 'command' : 'line';
    el.textContent = line;
    return el;
  }));
  if (!$('help-dialog').open) $('help-dialog').showModal();
}

// Set when this page asked the studio to exit, so that its going away is expected.
let exitRequested = false;

// --- undo and redo, and the A/B comparison ---

// Two configurations to compare, A and B, each with its own undo history. The one playing is
// state.config; the other waits in its slot. B starts as a copy of A the first time it is chosen.
const ab = {
  active: 'A',
  slots: { A: null, B: null },      // the waiting slot's { config, presetId, history }
  history: new History(),           // the playing slot's history
  level: new LevelMatch(),
  playedOffsetDb: 0,                // what the studio plays on top of the output gain
};
window.ostrelStudio.ab = ab;
const comparing = () => ab.slots.B !== null || ab.active === 'B';
const otherSlot = () => (ab.active === 'A' ? 'B' : 'A');
const gainRange = configFields.find((f) => f.path === 'output.outputGainDb');

function entryNow() { return { config: state.config, presetId: state.activePresetId }; }

function recordStep(mergeKey = null) {
  if (!state.config) return;
  if (ab.history.record(entryNow(), mergeKey)) {
    // A changed configuration is measured again before it is matched.
    ab.level.invalidate(ab.active);
    applyLevelMatch();
  }
  showTools();
}

// Shows a configuration of the history or of the other slot and sends it as one UPDATE_CONFIG.
// Bypass stays as it is: it is a listening switch, not part of what is compared or undone.
function showConfig(entry) {
  flushUpdate();
  const bypass = !!state.config.output.bypass;
  const selectedIndex = state.config.eq.indexOf(state.selectedBand);
  state.config = structuredClone(entry.config);
  state.config.output.bypass = bypass;
  state.activePresetId = entry.presetId;
  normaliseBands();
  state.selectedBand = state.config.eq[selectedIndex] || state.config.eq[0] || null;
  ab.playedOffsetDb = levelOffset(ab.active);
  sendConfig(structuredClone(state.config), state.activePresetId);
  renderConfig();
}

function undo() {
  if (!usableNow()) return;
  const entry = ab.history.undo();
  if (!entry) return;
  ab.level.invalidate(ab.active);
  showConfig(entry);
}
function redo() {
  if (!usableNow()) return;
  const entry = ab.history.redo();
  if (!entry) return;
  ab.level.invalidate(ab.active);
  showConfig(entry);
}

function switchSlot(to) {
  if (to === ab.active || !usableNow()) return;
  flushUpdate();
  const leaving = { config: structuredClone(state.config), presetId: state.activePresetId, history: ab.history };
  let target = ab.slots[to];
  if (!target) {
    target = { config: structuredClone(state.config), presetId: state.activePresetId, history: new History() };
    target.history.reset(target);
  }
  ab.slots[ab.active] = leaving;
  ab.slots[to] = null;
  ab.active = to;
  ab.history = target.history;
  showConfig(target);
}

function copyAToB() {
  if (!usableNow()) return;
  flushUpdate();
  if (ab.active === 'A') {
    const b = ab.slots.B || { history: new History() };
    if (!b.config) b.history.reset({ config: state.config, presetId: state.activePresetId });
    b.config = structuredClone(state.config);
    b.presetId = state.activePresetId;
    b.history.record({ config: b.config, presetId: b.presetId });
    ab.slots.B = b;
    ab.level.invalidate('B');
    applyLevelMatch();
    toast('Copied A to B');
  } else {
    const a = ab.slots.A;
    ab.level.invalidate('B');
    showConfig(a);
    recordStep();
    toast('Copied A to B');
  }
  showTools();
}

// The offset the level match wants for a slot, kept inside the output gain's range.
function levelOffset(slot) {
  if (!comparing()) return 0;
  const wanted = ab.level.offsetFor(slot);
  if (wanted === 0 || !state.config) return 0;
  return Math.max(wanted, gainRange.min - state.config.output.outputGainDb);
}

function applyLevelMatch() {
  if (!state.config) return;
  const wanted = levelOffset(ab.active);
  if (Math.abs(wanted - ab.playedOffsetDb) > 0.05 || (wanted === 0 && ab.playedOffsetDb !== 0)) {
    ab.playedOffsetDb = wanted;
    if (state.connected) sendConfig({ output: { outputGainDb: state.config.output.outputGainDb } }, state.activePresetId);
  }
  showLevelStatus();
}

const fmtDb = (db) => `${db < 0 ? '\u2212' : '+'}${Math.abs(db).toFixed(1)} dB`;
function showLevelStatus() {
  const el = $('ab-status');
  let text = '', matched = false;
  const level = ab.level;
  if (level.enabled) {
    if (!comparing()) text = 'Choose B to compare';
    else if (level.levels[ab.active] === null) {
      const left = level.remaining(ab.active);
      text = `Measuring ${ab.active}\u2026 ${left === null ? '' : `${left.toFixed(0)} s`}`.trim();
    } else if (level.levels[otherSlot()] === null) text = `Play ${otherSlot()} to measure it`;
    else {
      matched = true;
      const diff = level.levels.A - level.levels.B;
      const louder = diff > 0 ? 'A' : 'B';
      text = Math.abs(diff) < 0.05 ? 'Level matched: A and B play equally loud'
        : `Level matched: ${louder} plays ${fmtDb(-Math.abs(diff))} (not saved)`;
    }
  }
  if (el.textContent !== text) el.textContent = text;
  el.classList.toggle('matched', matched);
  el.dataset.offset = String(Math.round(ab.playedOffsetDb * 100) / 100);
}

function usableNow() { return state.connected && state.synced && !!state.config; }

function showTools() {
  const usable = usableNow();
  $('undo').disabled = !usable || !ab.history.canUndo;
  $('redo').disabled = !usable || !ab.history.canRedo;
  for (const slot of ['A', 'B']) {
    const b = $(`ab-${slot.toLowerCase()}`);
    b.setAttribute('aria-pressed', String(ab.active === slot));
    b.disabled = !usable;
  }
  $('ab-copy').disabled = !usable;
  $('ab-match').disabled = !usable;
}

function renderConfig() {
  presets.render(state.presets, state.activePresetId);
  settings.setValues(state.config);
  showEq();
  showBypass();
  showActivePreset();
  showTools();
  if (!menu.hidden) buildMenu();
}

$('undo').addEventListener('click', undo);
$('redo').addEventListener('click', redo);
$('ab-a').addEventListener('click', () => switchSlot('A'));
$('ab-b').addEventListener('click', () => switchSlot('B'));
$('ab-copy').addEventListener('click', copyAToB);
$('ab-match').addEventListener('change', (e) => {
  ab.level.enabled = e.target.checked;
  if (!ab.level.enabled) ab.level.clear();
  applyLevelMatch();
});
// A page that goes away leaves the studio playing the configuration itself, without the offset.
window.addEventListener('pagehide', () => {
  if (ab.playedOffsetDb !== 0 && state.config) link.updateConfig({ output: { outputGainDb: state.config.output.outputGainDb } }, state.activePresetId);
});

// --- the host's messages ---

function onStateSync(msg) {
  if (!msg.config || typeof msg.config !== 'object' || !Array.isArray(msg.config.eq) || !Array.isArray(msg.presets)) return;
  state.stateSyncCount++;
  const selectedIndex = state.config && state.selectedBand ? state.config.eq.indexOf(state.selectedBand) : -1;
  pending = null;
  const incoming = structuredClone(msg.config);
  // The studio plays the level match's offset on the output gain: the page's own configuration
  // coming back with it is this page's configuration. The same configuration without it (a save
  // stored the page's one) gets the offset again; anything else is a new configuration.
  let resendOffset = false;
  if (state.config && ab.playedOffsetDb !== 0) {
    const ours = sameConfig(incoming, state.config, { ignore: ['output.outputGainDb', 'output.bypass'] });
    const gain = incoming.output.outputGainDb, own = state.config.output.outputGainDb;
    if (ours && Math.abs(gain - (own + ab.playedOffsetDb)) < 0.01) incoming.output.outputGainDb = own;
    else if (ours && Math.abs(gain - own) < 0.01) resendOffset = true;
    else { ab.playedOffsetDb = 0; ab.level.invalidate(ab.active); }
  }
  const first = !state.config;
  state.config = incoming;
  state.presets = msg.presets;
  state.activePresetId = msg.activePresetId;
  state.ipcFileBacked = msg.ipcFileBacked;
  state.configuratorPath = msg.configuratorPath;
  if (state.presets.some((p) => p.id === msg.activePresetId)) basePresetId = msg.activePresetId;
  normaliseBands();
  const bands = state.config.eq;
  state.selectedBand = bands[selectedIndex] || bands[0] || null;
  state.synced = true;
  // A configuration the studio brings (a preset applied, an import, the tray) is an undo step too.
  if (first) ab.history.reset(entryNow());
  else recordStep();
  if (resendOffset) sendConfig({ output: { outputGainDb: state.config.output.outputGainDb } }, state.activePresetId);
  renderConfig();
  setChip('chip-block', state.ipcFileBacked ? 'Block in file' : 'Block in memory', state.ipcFileBacked ? true : 'warn');
  setEnabled(state.connected);
}

function onTelemetry(t) {
  state.telemetry = t;
  state.telemetryCount++;
  meters.update(t);
  graph.setSampleRate(t.sampleRate);
  if (t.spectrumValid && !meters.idle) graph.setSpectra(t.spectrumInDb, t.spectrumOutDb);
  setChip('chip-apo', t.apoActive ? 'Processing active' : 'Processing idle', t.apoActive ? true : false);
  setChip('chip-format', `${t.sampleRate ? t.sampleRate : '—'} Hz · ${t.activeChannels || '—'} ch`, t.sampleRate > 0);
  // The level match listens to what plays: live output of the playing slot, not bypassed.
  if (ab.level.enabled && comparing() && t.apoActive && !meters.idle && state.config && !state.config.output.bypass) {
    if (ab.level.add(ab.active, t, ab.playedOffsetDb)) applyLevelMatch();
    else if (state.telemetryCount % 10 === 0) showLevelStatus();
  }
}

function onPresetIoResult(r) {
  toast(describePresetIo(r), !r.ok);
}

function setEnabled(on) {
  const usable = on && state.synced;
  document.body.classList.toggle('offline', !on);
  graph.setEnabled(usable);
  presets.setEnabled(usable);
  // A disabled fieldset leaves the controls of its legend enabled, so the group switches go by hand.
  for (const fs of document.querySelectorAll('.settings fieldset')) fs.disabled = !usable;
  for (const el of document.querySelectorAll('.settings legend input')) el.disabled = !usable;
  for (const el of editor.querySelectorAll('input, select, button')) el.disabled = !usable;
  $('eq-enabled').disabled = !usable;
  $('bypass').disabled = !usable;
  $('band-add').disabled = !usable || (state.config && state.config.eq.length >= maxBands);
  if (usable) showBandEditor();
  showTools();
}

// status: "connecting", "open" or "closed" (also shown in the chip's data-status, which the
// studio's own tests of the start page read).
function onStatus(status) {
  const connected = status === 'open';
  state.connected = connected;
  $('status').dataset.status = status;
  if (!connected) {
    pending = null;
    if (link.state.closedForGood) setChip('status', 'Disconnected', 'bad');
    else setChip('status', state.synced ? 'Reconnecting\u2026' : 'Connecting\u2026', 'warn');
    // Nothing live is known while the studio is away.
    state.telemetry = null;
    setChip('chip-apo', 'Processing \u2014', false);
    setChip('chip-format', '\u2014 Hz \u00b7 \u2014 ch', false);
    setChip('chip-block', 'Block \u2014', false);
  } else {
    exitRequested = false;
    setChip('status', 'Connected', true);
    link.requestStudioInfo();
  }
  setEnabled(connected);
  showOffline(status);
  const idleNote = connected ? 'No meter data \u2014 nothing is playing through the processing object.'
    : 'No meter data \u2014 the studio is not connected.';
  if ($('meter-idle').textContent !== idleNote) $('meter-idle').textContent = idleNote;
}

// What the page says while it has no studio: that it has gone and how to start it again (this
// page then reconnects by itself), or that another page took over. Rebuilt only when it changes,
// so the retries do not make it flicker.
function showOffline(status) {
  const banner = $('offline-banner');
  const s = link.state;
  let kind = '', parts = [];
  if (status === 'open' || (!state.synced && !s.closeCode && status === 'connecting')) {
    kind = '';
  } else if (s.closedForGood && s.closeCode === 4000) {
    kind = 'replaced';
    parts = ['This page was replaced by a studio page opened later (one page is live at a time). Reload this page to use it here instead.'];
  } else {
    kind = 'gone';
    const command = s.studioInfo && s.studioInfo.studioCommand;
    parts = [exitRequested ? 'The studio was closed from this page. ' : 'The studio is not running or cannot be reached. '];
    if (command) parts.push('Start it again with ', { code: command }, '; ');
    else parts.push('Start Ostrel PRO Studio again; ');
    parts.push('this page reconnects by itself when it is back. Changes wait until then.');
  }
  const key = kind + JSON.stringify(parts);
  if (banner.dataset.key === key) return;
  banner.dataset.key = key;
  banner.dataset.kind = kind;
  banner.hidden = !kind;
  banner.replaceChildren(...parts.map((p) => {
    if (typeof p === 'string') return p;
    const code = document.createElement('code');
    code.textContent = p.code;
    return code;
  }));
}

// Idle meters take the spectra off the graph too: what they showed is no longer playing.
const meters = new Meters($('meter-canvas'), $('meter-readouts'), $('meter-idle'), $('clip'),
  (idle) => { if (idle) graph.setSpectra(null, null); }, undefined,
  { miniCanvas: $('out-mini'), bypassNote: $('meter-bypassed') });
window.ostrelStudio.graph = graph;
window.ostrelStudio.meters = meters;

// Fields where typing happens keep the browser's own keys (its text undo among them).
const typingField = (el) => el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && !['range', 'checkbox', 'button', 'file'].includes(el.type));
document.addEventListener('keydown', (e) => {
  if (e.target.closest && e.target.closest('dialog')) return;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !typingField(e.target)) {
    const key = e.key.toLowerCase();
    if (key === 'z' && !e.shiftKey) { e.preventDefault(); undo(); return; }
    if ((key === 'z' && e.shiftKey) || key === 'y') { e.preventDefault(); redo(); return; }
  }
  if (e.key === 'b' && !e.ctrlKey && !e.metaKey && !e.altKey && !/^(INPUT|SELECT|TEXTAREA)$/.test(e.target.tagName)) {
    $('bypass').click();
  }
});

setEnabled(false);
const link = createProtocolClient();
link.on('STATE_SYNC', onStateSync);
link.on('TELEMETRY', onTelemetry);
link.on('PRESET_IO_RESULT', onPresetIoResult);
link.on('MESSAGE_BOX', (m) => showMessageBox(m.caption, m.text));
link.on('PRESET_DOWNLOAD', (m) => startDownload(link.state.download || m));
link.on('status', onStatus);
