// The settings panel: one labelled control per configuration member of the compressor, colour,
// stereo image and output groups, generated from the field table. Sliders for numbers (with a
// typed value beside them), switches for flags, menus for codes. Every control reports while it is
// moved and when it settles; a double-click asks the owner for the value to reset to.

import { clamp } from './eq_response.js';

// Decimals that show a value to the precision of its step.
export function decimalsOf(step) {
  if (!(step > 0)) return 2;
  return Math.max(0, Math.min(4, Math.ceil(-Math.log10(step) - 1e-9)));
}

export function formatValue(field, value) {
  const text = Number(value).toFixed(decimalsOf(field.step));
  return field.unit ? `${text} ${field.unit}` : text;
}

let uid = 0;

// Page preferences in the browser's storage; a browser that refuses storage just forgets them.
function readStored(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}
function writeStored(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* not kept */ }
}

export class SettingsPanel {
  // groups: [{ key, label, fields: [{ name, label, unit, kind, min, max, step, options }] }]
  // onChange(groupKey, name, value, final); resetValue(groupKey, name) returns the value to reset to.
  constructor(container, groups, { onChange, resetValue }) {
    this.container = container;
    this.onChange = onChange;
    this.resetValue = resetValue;
    this.controls = new Map(); // "group.name" -> { field, set(value) }
    this.groupElements = new Map();
    for (const group of groups) container.append(this.buildGroup(group));
  }

  buildGroup(group) {
    const fieldset = document.createElement('fieldset');
    fieldset.className = 'group';
    fieldset.dataset.group = group.key;
    const legend = document.createElement('legend');
    const title = document.createElement('h2');
    title.textContent = group.label;
    title.id = `group-title-${group.key}`;
    // The heading folds the section away and back (remembered for the next visit).
    const fold = document.createElement('button');
    fold.type = 'button';
    fold.className = 'group-fold';
    fold.append(title);
    const foldKey = `ostrel.folded.${group.key}`;
    const setFolded = (folded) => {
      fieldset.classList.toggle('folded', folded);
      fold.setAttribute('aria-expanded', String(!folded));
      fold.title = folded ? `Show the ${group.label} settings` : `Fold the ${group.label} settings away`;
    };
    setFolded(readStored(foldKey) === '1');
    fold.addEventListener('click', () => {
      const folded = !fieldset.classList.contains('folded');
      setFolded(folded);
      writeStored(foldKey, folded ? '1' : '0');
    });
    legend.append(fold);
    fieldset.append(legend);
    fieldset.setAttribute('aria-labelledby', title.id);
    this.groupElements.set(group.key, fieldset);

    for (const field of group.fields) {
      // The group's own on/off flag sits in its heading.
      if (field.name === 'enabled' && field.kind === 'bool') {
        legend.append(this.buildToggle(group, field, true));
        continue;
      }
      if (field.kind === 'bool') fieldset.append(this.buildToggle(group, field, false));
      else if (field.kind === 'enum') fieldset.append(this.buildChoice(group, field));
      else fieldset.append(this.buildSlider(group, field));
    }
    return fieldset;
  }

  register(group, field, entry) {
    this.controls.set(`${group.key}.${field.name}`, { field, ...entry });
  }

  reset(group, field) {
    const value = this.resetValue(group.key, field.name);
    if (value === undefined) return;
    const entry = this.controls.get(`${group.key}.${field.name}`);
    entry.set(value);
    this.onChange(group.key, field.name, value, true);
  }

  buildToggle(group, field, isGroupSwitch) {
    const wrap = document.createElement(isGroupSwitch ? 'label' : 'div');
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.id = `ctl-${group.key}-${field.name}-${++uid}`;
    input.dataset.path = `${group.key}.${field.name}`;
    if (isGroupSwitch) {
      wrap.className = 'switch';
      input.setAttribute('aria-label', `${field.label} on`);
      const text = document.createElement('span');
      text.textContent = 'On';
      wrap.append(input, text);
    } else {
      wrap.className = 'control toggle';
      const label = document.createElement('label');
      label.htmlFor = input.id;
      label.textContent = field.label;
      wrap.append(label, input);
    }
    input.addEventListener('change', () => {
      if (isGroupSwitch) this.groupElements.get(group.key).classList.toggle('off', !input.checked);
      this.onChange(group.key, field.name, input.checked, true);
    });
    wrap.addEventListener('dblclick', (e) => { e.preventDefault(); this.reset(group, field); });
    this.register(group, field, {
      set: (v) => {
        input.checked = !!v;
        if (isGroupSwitch) this.groupElements.get(group.key).classList.toggle('off', !v);
      },
      input,
    });
    return wrap;
  }

  buildChoice(group, field) {
    const wrap = document.createElement('div');
    wrap.className = 'control choice';
    const select = document.createElement('select');
    select.id = `ctl-${group.key}-${field.name}-${++uid}`;
    select.dataset.path = `${group.key}.${field.name}`;
    for (const option of field.options || []) {
      const o = document.createElement('option');
      o.value = String(option.value);
      o.textContent = option.label;
      select.append(o);
    }
    const label = document.createElement('label');
    label.htmlFor = select.id;
    label.textContent = field.label;
    wrap.append(label, select);
    select.addEventListener('change', () => this.onChange(group.key, field.name, Number(select.value), true));
    wrap.addEventListener('dblclick', (e) => { e.preventDefault(); this.reset(group, field); });
    this.register(group, field, { set: (v) => { select.value = String(v); }, input: select });
    return wrap;
  }

  buildSlider(group, field) {
    const wrap = document.createElement('div');
    wrap.className = 'control';
    const id = `ctl-${group.key}-${field.name}-${++uid}`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = field.label;
    const unit = document.createElement('span');
    unit.className = 'unit';
    unit.textContent = field.unit;
    const number = document.createElement('input');
    number.type = 'number';
    number.className = 'value';
    number.min = String(field.min);
    number.max = String(field.max);
    number.step = String(field.step);
    number.setAttribute('aria-label', `${field.label} value${field.unit ? ` in ${field.unit}` : ''}`);
    const range = document.createElement('input');
    range.type = 'range';
    range.id = id;
    range.min = String(field.min);
    range.max = String(field.max);
    range.step = String(field.step);
    range.dataset.path = `${group.key}.${field.name}`;
    range.title = `${field.label}: ${field.min} to ${field.max}${field.unit ? ` ${field.unit}` : ''}. Double-click resets to the preset.`;
    wrap.append(label, number, unit, range);

    const decimals = decimalsOf(field.step);
    const show = (v) => {
      range.value = String(v);
      const text = Number(v).toFixed(decimals);
      if (number.value !== text && document.activeElement !== number) number.value = text;
      range.setAttribute('aria-valuetext', formatValue(field, v));
    };
    range.addEventListener('input', () => {
      const v = Number(range.value);
      show(v);
      this.onChange(group.key, field.name, v, false);
    });
    range.addEventListener('change', () => this.onChange(group.key, field.name, Number(range.value), true));
    number.addEventListener('change', () => {
      const typed = Number(number.value);
      if (!Number.isFinite(typed) || number.value.trim() === '') { show(Number(range.value)); return; }
      const v = clamp(typed, field.min, field.max);
      number.value = v.toFixed(decimals);
      show(v);
      this.onChange(group.key, field.name, v, true);
    });
    for (const el of [range, label]) el.addEventListener('dblclick', (e) => { e.preventDefault(); this.reset(group, field); });
    this.register(group, field, { set: show, input: range });
    return wrap;
  }

  // Shows a configuration ("config" object of STATE_SYNC) without reporting anything.
  setValues(config) {
    for (const [path, entry] of this.controls) {
      const [groupKey, name] = path.split('.');
      const group = config[groupKey];
      if (group && name in group) entry.set(group[name]);
    }
  }

  control(path) { return this.controls.get(path); }
}
