// The configuration's members for the page: groups, ranges, defaults, units and steps.
// Written from the field table in config/config_fields.h; do not edit by hand. After a change
// of the table run: OSTREL_UPDATE_PAGE_FIELDS=1 build/default/bin/config_tests --gtest_filter='PageFields.*'

export const bandCountMax = 16;

export const configGroups = [
  { id: "eq", label: "Equaliser" },
  { id: "compressor", label: "Compressor" },
  { id: "color", label: "Colour" },
  { id: "width", label: "Stereo image" },
  { id: "output", label: "Output" },
];

export const configFields = [
  { path: "eqEnabled", group: "eq", name: "eqEnabled", label: "Equaliser", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "compressor.enabled", group: "compressor", name: "enabled", label: "Compressor", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "compressor.thresholdDb", group: "compressor", name: "thresholdDb", label: "Threshold", type: "float", min: -60, max: 0, default: -24.4, unit: "dB", step: 0.1 },
  { path: "compressor.ratio", group: "compressor", name: "ratio", label: "Ratio", type: "float", min: 1, max: 20, default: 1.7, unit: ":1", step: 0.01 },
  { path: "compressor.kneeDb", group: "compressor", name: "kneeDb", label: "Knee", type: "float", min: 0, max: 40, default: 24, unit: "dB", step: 0.1 },
  { path: "compressor.attackSec", group: "compressor", name: "attackSec", label: "Attack", type: "float", min: 0.001, max: 0.2, default: 0.032, unit: "s", step: 0.001 },
  { path: "compressor.releaseSec", group: "compressor", name: "releaseSec", label: "Release", type: "float", min: 0.02, max: 1.5, default: 0.21, unit: "s", step: 0.001 },
  { path: "compressor.makeupGainDb", group: "compressor", name: "makeupGainDb", label: "Makeup gain", type: "float", min: -18, max: 18, default: 0.88, unit: "dB", step: 0.01 },
  { path: "compressor.parallelMixPct", group: "compressor", name: "parallelMixPct", label: "Parallel mix", type: "float", min: 0, max: 100, default: 92, unit: "%", step: 0.5 },
  { path: "color.enabled", group: "color", name: "enabled", label: "Colour", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "color.mode", group: "color", name: "mode", label: "Mode", type: "enum", min: 0, max: 3, default: 3, unit: "", step: 1, options: [{ value: 0, label: "Soft" }, { value: 1, label: "Warm" }, { value: 2, label: "Rich" }, { value: 3, label: "Full" }] },
  { path: "color.driveDb", group: "color", name: "driveDb", label: "Drive", type: "float", min: 0, max: 24, default: 3.12, unit: "dB", step: 0.01 },
  { path: "color.bodyFreq", group: "color", name: "bodyFreq", label: "Body frequency", type: "float", min: 95, max: 260, default: 166, unit: "Hz", step: 1 },
  { path: "color.bodyPct", group: "color", name: "bodyPct", label: "Body", type: "float", min: -24, max: 24, default: 12.8, unit: "%", step: 0.1 },
  { path: "color.smartBassPct", group: "color", name: "smartBassPct", label: "Smart bass", type: "float", min: 0, max: 100, default: 55, unit: "%", step: 0.5 },
  { path: "color.warmthFreq", group: "color", name: "warmthFreq", label: "Warmth frequency", type: "float", min: 300, max: 760, default: 500, unit: "Hz", step: 1 },
  { path: "color.warmthPct", group: "color", name: "warmthPct", label: "Warmth", type: "float", min: -24, max: 24, default: 12.8, unit: "%", step: 0.1 },
  { path: "color.harmonicsFreq", group: "color", name: "harmonicsFreq", label: "Harmonics frequency", type: "float", min: 1200, max: 3600, default: 2180, unit: "Hz", step: 10 },
  { path: "color.harmonicsPct", group: "color", name: "harmonicsPct", label: "Harmonics", type: "float", min: 0, max: 100, default: 34, unit: "%", step: 0.5 },
  { path: "color.airFreq", group: "color", name: "airFreq", label: "Air frequency", type: "float", min: 6500, max: 16000, default: 12650, unit: "Hz", step: 50 },
  { path: "color.airPct", group: "color", name: "airPct", label: "Air", type: "float", min: -24, max: 48, default: 48.8, unit: "%", step: 0.1 },
  { path: "color.aiHighRepairPct", group: "color", name: "aiHighRepairPct", label: "High repair", type: "float", min: 0, max: 100, default: 46, unit: "%", step: 0.5 },
  { path: "color.velvetTreblePct", group: "color", name: "velvetTreblePct", label: "Velvet treble", type: "float", min: 0, max: 100, default: 66, unit: "%", step: 0.5 },
  { path: "color.godParticlesPct", group: "color", name: "godParticlesPct", label: "Sparkle", type: "float", min: 0, max: 100, default: 92, unit: "%", step: 0.5 },
  { path: "color.vocalTicklePct", group: "color", name: "vocalTicklePct", label: "Vocal tickle", type: "float", min: 0, max: 100, default: 67, unit: "%", step: 0.5 },
  { path: "color.vocalPresencePct", group: "color", name: "vocalPresencePct", label: "Vocal presence", type: "float", min: 0, max: 100, default: 55, unit: "%", step: 0.5 },
  { path: "color.midProjectionPct", group: "color", name: "midProjectionPct", label: "Mid projection", type: "float", min: 0, max: 100, default: 65, unit: "%", step: 0.5 },
  { path: "color.stereoMidPct", group: "color", name: "stereoMidPct", label: "Stereo mid", type: "float", min: 0, max: 100, default: 70, unit: "%", step: 0.5 },
  { path: "color.mixPct", group: "color", name: "mixPct", label: "Colour mix", type: "float", min: 0, max: 100, default: 30.5, unit: "%", step: 0.5 },
  { path: "width.enabled", group: "width", name: "enabled", label: "Stereo image", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "width.monoBass", group: "width", name: "monoBass", label: "Mono bass", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "width.mixPct", group: "width", name: "mixPct", label: "Width mix", type: "float", min: 0, max: 100, default: 73, unit: "%", step: 0.5 },
  { path: "width.widthPct", group: "width", name: "widthPct", label: "Width", type: "float", min: 0, max: 200, default: 153, unit: "%", step: 1 },
  { path: "width.lowWidthPct", group: "width", name: "lowWidthPct", label: "Low width", type: "float", min: 0, max: 200, default: 100, unit: "%", step: 1 },
  { path: "width.lowMidWidthPct", group: "width", name: "lowMidWidthPct", label: "Low-mid width", type: "float", min: 0, max: 200, default: 101, unit: "%", step: 1 },
  { path: "width.midWidthPct", group: "width", name: "midWidthPct", label: "Mid width", type: "float", min: 0, max: 200, default: 128, unit: "%", step: 1 },
  { path: "width.highWidthPct", group: "width", name: "highWidthPct", label: "High width", type: "float", min: 0, max: 200, default: 200, unit: "%", step: 1 },
  { path: "width.sourceProtectPct", group: "width", name: "sourceProtectPct", label: "Source protection", type: "float", min: 0, max: 100, default: 56, unit: "%", step: 0.5 },
  { path: "width.monoBassFreq", group: "width", name: "monoBassFreq", label: "Mono bass frequency", type: "float", min: 60, max: 250, default: 150, unit: "Hz", step: 1 },
  { path: "width.sideToneDb", group: "width", name: "sideToneDb", label: "Side tone", type: "float", min: -12, max: 18, default: 4.28, unit: "dB", step: 0.01 },
  { path: "output.inputGainDb", group: "output", name: "inputGainDb", label: "Input gain", type: "float", min: -24, max: 18, default: 0, unit: "dB", step: 0.01 },
  { path: "output.outputGainDb", group: "output", name: "outputGainDb", label: "Output gain", type: "float", min: -24, max: 18, default: -0.55, unit: "dB", step: 0.01 },
  { path: "output.limiterCeilingDb", group: "output", name: "limiterCeilingDb", label: "Limiter ceiling", type: "float", min: -12, max: 0, default: -1.05, unit: "dB", step: 0.01 },
  { path: "output.limiterDriveDb", group: "output", name: "limiterDriveDb", label: "Limiter drive", type: "float", min: 0, max: 12, default: 0.76, unit: "dB", step: 0.01 },
  { path: "output.limiterEnabled", group: "output", name: "limiterEnabled", label: "Limiter", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "output.punchProtect", group: "output", name: "punchProtect", label: "Punch protection", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
  { path: "output.bypass", group: "output", name: "bypass", label: "Bypass", type: "bool", min: 0, max: 1, default: false, unit: "", step: 1 },
];

export const bandFields = [
  { name: "type", label: "Type", type: "enum", min: 0, max: 5, default: 2, unit: "", step: 1, options: [{ value: 0, label: "Low cut" }, { value: 1, label: "Low shelf" }, { value: 2, label: "Bell" }, { value: 3, label: "Notch" }, { value: 4, label: "High shelf" }, { value: 5, label: "High cut" }] },
  { name: "frequency", label: "Frequency", type: "float", min: 20, max: 20000, default: 1000, unit: "Hz", step: 1 },
  { name: "gainDb", label: "Gain", type: "float", min: -24, max: 24, default: 0, unit: "dB", step: 0.1 },
  { name: "q", label: "Q", type: "float", min: 0.1, max: 24, default: 0.707, unit: "", step: 0.01 },
  { name: "slope", label: "Slope", type: "enum", min: 12, max: 48, default: 12, unit: "dB/oct", step: 12, options: [{ value: 12, label: "12 dB/oct" }, { value: 24, label: "24 dB/oct" }, { value: 36, label: "36 dB/oct" }, { value: 48, label: "48 dB/oct" }] },
  { name: "enabled", label: "Band on", type: "bool", min: 0, max: 1, default: true, unit: "", step: 1 },
];

export const spectrumBands = 64;

export const telemetryFields = [
  { name: "inputPeakLeft", label: "Input peak L", type: "float", unit: "", min: 0, max: null },
  { name: "inputPeakRight", label: "Input peak R", type: "float", unit: "", min: 0, max: null },
  { name: "outputPeakLeft", label: "Output peak L", type: "float", unit: "", min: 0, max: null },
  { name: "outputPeakRight", label: "Output peak R", type: "float", unit: "", min: 0, max: null },
  { name: "compressorGrDb", label: "Compressor reduction", type: "float", unit: "dB", min: 0, max: null },
  { name: "limiterGrDb", label: "Limiter reduction", type: "float", unit: "dB", min: 0, max: null },
  { name: "smartHeadroomDb", label: "Smart headroom", type: "float", unit: "dB", min: -11, max: 0 },
  { name: "smartMakeupDb", label: "Smart makeup", type: "float", unit: "dB", min: 0, max: 6.4 },
  { name: "correlation", label: "Correlation", type: "float", unit: "", min: -1, max: 1 },
  { name: "sampleRate", label: "Sample rate", type: "int", unit: "Hz", min: null, max: null },
  { name: "activeChannels", label: "Channels", type: "int", unit: "", min: null, max: null },
  { name: "clipping", label: "Clipping", type: "bool", unit: "", min: 0, max: 1 },
  { name: "apoActive", label: "Processing", type: "bool", unit: "", min: 0, max: 1 },
  { name: "spectrumValid", label: "Spectrum valid", type: "bool", unit: "", min: 0, max: 1 },
  { name: "spectrumInDb", label: "Input spectrum", type: "spectrum", bands: 64, unit: "dB", min: -96, max: 6 },
  { name: "spectrumOutDb", label: "Output spectrum", type: "spectrum", bands: 64, unit: "dB", min: -96, max: 6 },
];
