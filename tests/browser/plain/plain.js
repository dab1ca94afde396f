// The plain page: every part of the protocol with the simplest controls. The configuration form is
// built from the field table (config_fields.js); the equaliser bands are edited in a table.
import { createProtocolClient } from "./protocol.js";

const $ = (id) => document.getElementById(id);
const fields = await loadFields();
// Created after the field table has loaded, in the same task as the subscriptions below, so that no
// message of the connection is missed.
const client = createProtocolClient();

const TELEMETRY_NUMBERS = [
  "inputPeakLeft", "inputPeakRight", "outputPeakLeft", "outputPeakRight", "compressorGrDb", "limiterGrDb",
  "smartHeadroomDb", "smartMakeupDb", "correlation", "sampleRate", "activeChannels", "clipping", "apoActive",
  "spectrumValid",
];
const BAND_MEMBERS = [
  { name: "type", type: "int", min: 0, max: 5, step: 1 },
  { name: "frequency", type: "float", min: 20, max: 20000, step: 1 },
  { name: "gainDb", type: "float", min: -24, max: 24, step: 0.1 },
  { name: "q", type: "float", min: 0.1, max: 18, step: 0.01 },
  { name: "slope", type: "int", min: 12, max: 48, step: 12 },
  { name: "enabled", type: "bool" },
];

async function loadFields() {
  try {
    const module = await import("./config_fields.js");
    return { groups: module.configGroups, fields: module.configFields, bandCountMax: module.bandCountMax };
  } catch {
    return null;  // without the table the form is built from the configuration's own members
  }
}

function fieldList(config) {
  if (fields) return fields.fields;
  const out = [];
  for (const [group, members] of Object.entries(config)) {
    if (group === "eq") continue;
    if (typeof members !== "object") {
      out.push({ path: group, group: "eq", name: group, label: group, type: typeof members === "boolean" ? "bool" : "float" });
      continue;
    }
    for (const [name, value] of Object.entries(members)) {
      out.push({ path: `${group}.${name}`, group, name, label: name, type: typeof value === "boolean" ? "bool" : "float" });
    }
  }
  return out;
}

function partialFor(path, value) {
  const parts = path.split(".");
  const partial = {};
  let node = partial;
  for (let i = 0; i < parts.length - 1; i++) node = node[parts[i]] = {};
  node[parts[parts.length - 1]] = value;
  return partial;
}

function valueAt(config, path) {
  return path.split(".").reduce((node, key) => (node == null ? undefined : node[key]), config);
}

function inputFor(field, value, onChange) {
  let input;
  if (field.type === "bool") {
    input = document.createElement("input");
    input.type = "checkbox";
    input.checked = Boolean(value);
    input.addEventListener("change", () => onChange(input.checked));
  } else if (field.type === "enum" && Array.isArray(field.options)) {
    input = document.createElement("select");
    for (const option of field.options) input.add(new Option(option.label, option.value));
    input.value = String(value);
    input.addEventListener("change", () => onChange(Number(input.value)));
  } else {
    input = document.createElement("input");
    input.type = "number";
    if (field.min !== undefined) input.min = field.min;
    if (field.max !== undefined) input.max = field.max;
    input.step = field.step ?? "any";
    input.value = String(value);
    input.addEventListener("change", () => {
      const number = Number(input.value);
      if (Number.isFinite(number)) onChange(number);
    });
  }
  input.dataset.path = field.path;
  return input;
}

function renderConfig(config) {
  const root = $("config");
  if (root.contains(document.activeElement)) return;  // leave a control alone while it is edited
  root.replaceChildren();
  const groups = fields ? fields.groups : [...new Set(fieldList(config).map((f) => f.group))].map((id) => ({ id, label: id }));
  for (const group of groups) {
    const set = document.createElement("fieldset");
    set.innerHTML = "";
    const legend = document.createElement("legend");
    legend.textContent = group.label;
    set.append(legend);
    for (const field of fieldList(config).filter((f) => f.group === group.id)) {
      const p = document.createElement("p");
      const label = document.createElement("label");
      label.textContent = field.unit ? `${field.label} (${field.unit})` : field.label;
      p.append(label, inputFor(field, valueAt(config, field.path), (value) => client.updateConfig(partialFor(field.path, value))));
      set.append(p);
    }
    if (group.id === "eq") set.append(bandTable(config));
    root.append(set);
  }
}

function bandTable(config) {
  const bands = Array.isArray(config.eq) ? config.eq : [];
  const table = document.createElement("table");
  const head = table.createTHead().insertRow();
  for (const member of ["band", ...BAND_MEMBERS.map((m) => m.name), ""]) head.insertCell().textContent = member;
  const body = table.createTBody();
  const sendBands = (next) => client.updateConfig({ eq: next });
  bands.forEach((band, index) => {
    const row = body.insertRow();
    row.insertCell().textContent = String(index + 1);
    for (const member of BAND_MEMBERS) {
      const field = { ...member, path: `eq.${index}.${member.name}` };
      row.insertCell().append(inputFor(field, band[member.name], (value) => {
        sendBands(bands.map((b, i) => (i === index ? { ...b, [member.name]: value } : b)));
      }));
    }
    const remove = document.createElement("button");
    remove.textContent = "Remove";
    remove.addEventListener("click", () => sendBands(bands.filter((_, i) => i !== index)));
    row.insertCell().append(remove);
  });
  const add = document.createElement("button");
  add.textContent = "Add band";
  add.disabled = bands.length >= (fields ? fields.bandCountMax : 16);
  add.addEventListener("click", () => sendBands([...bands, { type: 2, frequency: 1000, gainDb: 0, q: 0.707, slope: 12, enabled: true }]));
  const wrap = document.createElement("div");
  wrap.append(table, add);
  return wrap;
}

function renderPresets(state) {
  const body = $("presets");
  body.replaceChildren();
  const target = $("presetTarget");
  const chosen = target.value;
  target.replaceChildren(new Option("(new or by name)", ""));
  for (const preset of state.presets) {
    const row = body.insertRow();
    row.dataset.presetId = preset.id;
    if (preset.id === state.activePresetId) row.className = "active";
    row.insertCell().textContent = preset.name;
    row.insertCell().textContent = preset.description;
    const apply = document.createElement("button");
    apply.textContent = "Apply";
    apply.addEventListener("click", () => client.applyPreset(preset.id));
    row.insertCell().append(apply);
    const cell = row.insertCell();
    if (preset.custom) {
      const remove = document.createElement("button");
      remove.textContent = "Delete";
      remove.addEventListener("click", () => client.deleteCustomPreset(preset.id));
      cell.append(remove);
      target.add(new Option(preset.name, preset.id));
    }
  }
  target.value = [...target.options].some((o) => o.value === chosen) ? chosen : "";
}

function renderState(state) {
  $("activePreset").textContent = state.activePresetId;
  $("ipcFileBacked").textContent = String(state.ipcFileBacked);
  $("configuratorPath").textContent = state.configuratorPath;
  $("bypass").checked = Boolean(state.config && state.config.output && state.config.output.bypass);
  renderPresets(state);
  if (state.config) renderConfig(state.config);
}

function renderTelemetry(message) {
  const body = $("telemetry");
  if (body.rows.length === 0) {
    for (const name of TELEMETRY_NUMBERS) {
      const row = body.insertRow();
      row.insertCell().textContent = name;
      row.insertCell().dataset.telemetry = name;
    }
    const row = body.insertRow();
    row.insertCell().textContent = "spectrum bins";
    row.insertCell().dataset.telemetry = "spectrumBins";
  }
  for (const name of TELEMETRY_NUMBERS) {
    const value = message[name];
    body.querySelector(`[data-telemetry="${name}"]`).textContent = typeof value === "number" ? value.toFixed(4).replace(/\.0000$/, "") : String(value);
  }
  body.querySelector('[data-telemetry="spectrumBins"]').textContent =
    message.spectrumValid ? `${message.spectrumInDb.length} in, ${message.spectrumOutDb.length} out` : "none";
}

client.on("status", (status) => {
  $("status").textContent = status;
  $("status").dataset.status = status;
});
client.on("STATE_SYNC", (_, state) => renderState(state));
client.on("local", (state) => {
  $("activePreset").textContent = state.activePresetId;
});
client.on("TELEMETRY", (message) => renderTelemetry(message));
client.on("PRESET_IO_RESULT", (message) => {
  $("ioResult").textContent = `${message.action}: ${message.ok ? "ok" : "failed"}, ${message.count} preset(s)` +
    (message.name ? `, "${message.name}"` : "") + (message.path ? ` (${message.path})` : "");
});
client.on("MESSAGE_BOX", (message) => {
  $("messageBox").textContent = `${message.caption}\n\n${message.text}`;
});

$("bypass").addEventListener("change", () => client.setBypass($("bypass").checked));
$("savePreset").addEventListener("click", () => client.saveCustomPreset($("presetName").value, { targetId: $("presetTarget").value }));
$("exportPreset").addEventListener("click", () => {
  const active = client.state.presets.find((p) => p.id === client.state.activePresetId);
  client.exportPresetFile($("presetName").value || (active ? active.name : ""));
});
$("importPreset").addEventListener("click", () => client.importPresetFile());
$("refresh").addEventListener("click", () => client.requestState());
