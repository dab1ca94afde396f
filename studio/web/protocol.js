// The page's side of the studio's message protocol, on top of bridge.js.
//
//   import { createProtocolClient } from "./protocol.js";
//   const client = createProtocolClient();            // connects through createBridge()
//   const off = client.on("STATE_SYNC", (msg, state) => render(state));
//   client.updateConfig({ output: { outputGainDb: -1 } });
//
// client.state holds what the studio last told the page:
//   connection        "connecting" | "open" | "closed"
//   closeCode         the close code of the last connection that ended (4000: replaced by another
//                     page), 0 before one ended
//   closedForGood     true when the bridge does not reconnect (a replaced page)
//   activePresetId    string
//   ipcFileBacked     boolean
//   configuratorPath  string
//   config            the "config" object (members as the studio writes them)
//   presets           [{ id, name, description, custom, config }], built-in ones first
//   telemetry         the last TELEMETRY message (spectrumInDb / spectrumOutDb only when spectrumValid)
//   presetIoResult    the last PRESET_IO_RESULT: { ok, action, count, name, path, error } (error:
//                     why a failed operation failed, when the studio knows)
//   studioInfo        the last STUDIO_INFO: { fileDialogs, studioCommand } (whether the studio can
//                     show file dialogs, and the command line that starts it), null before one came
//   download          the last PRESET_DOWNLOAD: { name, fileName, href } (an export offered as a
//                     download, href relative to the page)
//   messageBox        the last MESSAGE_BOX: { caption, text, icon } (how this platform shows the
//                     studio's message boxes, e.g. the setup help)
//
// client.on(type, handler) subscribes to one message type ("STATE_SYNC", "TELEMETRY",
// "PRESET_IO_RESULT", "MESSAGE_BOX", "STUDIO_INFO", "PRESET_DOWNLOAD"), to "status" (handler(connection, state)) or to "*" (every
// message) or to "local" (handler(state), after a sender changed client.state itself, as
// updateConfig does); it returns a function that unsubscribes. Handlers run after client.state is
// updated.
//
// Senders, one per command, with exactly the members the studio reads:
//   ready()                                  READY
//   requestState()                           REQUEST_STATE
//   updateConfig(partial, presetId)          UPDATE_CONFIG { config: partial, presetId? }
//                                            (also merged into client.state.config at once, and the
//                                            active preset becomes presetId or "custom", as the studio does)
//   applyPreset(id)                          APPLY_PRESET { presetId }
//   setBypass(on)                            SET_BYPASS { bypass }
//   saveCustomPreset(name, { targetId, config } = {})   SAVE_CUSTOM_PRESET { name, targetId?, config? }
//   deleteCustomPreset(id)                   DELETE_CUSTOM_PRESET { presetId }
//   exportPresetFile(name, config)           EXPORT_PRESET_FILE { name, config? }
//   importPresetFile()                       IMPORT_PRESET_FILE
//   requestStudioInfo()                      REQUEST_STUDIO_INFO
//   trayCommand(name)                        TRAY_COMMAND { command } (a command of the studio's tray
//                                            menu: "setup-help", "exit", "bypass", "show" or a
//                                            built-in preset's id)
// client.close() ends the connection.
//
// createProtocolClient({ bridgeFactory }) takes another bridge maker (tests); it is called with
// { onMessage, onStatus } and returns { post, close }.

import { createBridge } from "./bridge.js";

// Merges a partial "config" object into a full one the way the studio reads it: objects member by
// member, arrays (the "eq" bands) replaced whole.
export function mergeConfig(base, partial) {
  if (!isObject(partial)) return base;
  const out = isObject(base) ? { ...base } : {};
  for (const [key, value] of Object.entries(partial)) {
    out[key] = isObject(value) && isObject(out[key]) ? mergeConfig(out[key], value) : value;
  }
  return out;
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function createProtocolClient({ bridgeFactory = createBridge } = {}) {
  const listeners = new Map();
  const state = {
    connection: "connecting",
    closeCode: 0,
    closedForGood: false,
    activePresetId: "",
    ipcFileBacked: false,
    configuratorPath: "",
    config: null,
    presets: [],
    telemetry: null,
    presetIoResult: null,
    messageBox: null,
    studioInfo: null,
    download: null,
  };

  function emit(type, ...args) {
    for (const handler of listeners.get(type) || []) handler(...args);
  }

  function receive(message) {
    switch (message.type) {
      case "STATE_SYNC":
        state.activePresetId = message.activePresetId;
        state.ipcFileBacked = message.ipcFileBacked;
        state.configuratorPath = message.configuratorPath;
        state.config = message.config;
        state.presets = message.presets;
        break;
      case "TELEMETRY":
        state.telemetry = message;
        break;
      case "PRESET_IO_RESULT":
        state.presetIoResult = {
          ok: message.ok, action: message.action, count: message.count, name: message.name, path: message.path,
          error: typeof message.error === "string" ? message.error : "",
        };
        break;
      case "STUDIO_INFO":
        state.studioInfo = { fileDialogs: message.fileDialogs === true, studioCommand: String(message.studioCommand || "") };
        break;
      case "PRESET_DOWNLOAD":
        state.download = { name: message.name, fileName: message.fileName, href: message.href };
        break;
      case "MESSAGE_BOX":
        state.messageBox = { caption: message.caption, text: message.text, icon: message.icon };
        break;
      default:
        return;
    }
    emit(message.type, message, state);
    emit("*", message, state);
  }

  const bridge = bridgeFactory({
    onMessage: receive,
    onStatus(status, detail) {
      state.connection = status;
      if (status === "closed" && detail) {
        state.closeCode = Number(detail.code) || 0;
        state.closedForGood = !!detail.final;
      }
      emit("status", status, state);
    },
  });

  const send = (obj) => bridge.post(obj);

  return {
    state,
    on(type, handler) {
      if (!listeners.has(type)) listeners.set(type, new Set());
      listeners.get(type).add(handler);
      return () => listeners.get(type).delete(handler);
    },
    ready: () => send({ type: "READY" }),
    requestState: () => send({ type: "REQUEST_STATE" }),
    updateConfig(partial, presetId) {
      const message = { type: "UPDATE_CONFIG", config: partial };
      if (typeof presetId === "string") message.presetId = presetId;
      state.config = mergeConfig(state.config, partial);
      state.activePresetId = typeof presetId === "string" ? presetId : "custom";
      send(message);
      emit("local", state);
    },
    applyPreset: (id) => send({ type: "APPLY_PRESET", presetId: String(id) }),
    setBypass: (on) => send({ type: "SET_BYPASS", bypass: Boolean(on) }),
    saveCustomPreset(name, { targetId, config } = {}) {
      const message = { type: "SAVE_CUSTOM_PRESET", name: String(name) };
      if (typeof targetId === "string" && targetId !== "") message.targetId = targetId;
      if (config !== undefined) message.config = config;
      send(message);
    },
    deleteCustomPreset: (id) => send({ type: "DELETE_CUSTOM_PRESET", presetId: String(id) }),
    exportPresetFile(name, config) {
      const message = { type: "EXPORT_PRESET_FILE", name: String(name) };
      if (config !== undefined) message.config = config;
      send(message);
    },
    importPresetFile: () => send({ type: "IMPORT_PRESET_FILE" }),
    requestStudioInfo: () => send({ type: "REQUEST_STUDIO_INFO" }),
    trayCommand: (name) => send({ type: "TRAY_COMMAND", command: String(name) }),
    close: () => bridge.close(),
  };
}
