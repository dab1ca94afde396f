// Equaliser configurations whose curves the page and the engine must agree on.
const band = (type, frequency, gainDb, q, slope = 12, enabled = true) => ({ type, frequency, gainDb, q, slope, enabled });
const allRates = [44100, 48000, 96000];

export const curveCases = [
  { name: 'low cut 12', config: { eqEnabled: true, eq: [band(0, 80, 0, 0.7, 12)] }, rates: allRates },
  { name: 'low cut 24', config: { eqEnabled: true, eq: [band(0, 120, 5, 3, 24)] }, rates: allRates },
  { name: 'low cut 36', config: { eqEnabled: true, eq: [band(0, 35.5, 0, 1, 36)] }, rates: allRates },
  { name: 'low cut 48', config: { eqEnabled: true, eq: [band(0, 250, 0, 1, 48)] }, rates: [48000, 192000] },
  { name: 'high cut 12 to 48', config: { eqEnabled: true, eq: [band(5, 9000, 0, 1, 12), band(5, 15000, 0, 1, 48)] }, rates: allRates },
  { name: 'high cut 24 and 36', config: { eqEnabled: true, eq: [band(5, 4000, 0, 1, 24), band(5, 12000, 0, 1, 36)] }, rates: [22050, 48000] },
  { name: 'low shelf', config: { eqEnabled: true, eq: [band(1, 110, 6.5, 0.707), band(1, 400, -9, 1.4)] }, rates: allRates },
  { name: 'bells', config: { eqEnabled: true, eq: [band(2, 63.3, 4.2, 2.1), band(2, 1234.5678, -11.1, 8), band(2, 5000, 3, 0.3)] }, rates: allRates },
  { name: 'notch with a gain set', config: { eqEnabled: true, eq: [band(3, 3150, 12, 10), band(3, 60, 0, 24)] }, rates: allRates },
  { name: 'high shelf', config: { eqEnabled: true, eq: [band(4, 8000, 5.5, 0.707), band(4, 2500, -3, 2)] }, rates: allRates },
  {
    name: 'sixteen bands of every type',
    config: {
      eqEnabled: true,
      eq: Array.from({ length: 16 }, (_, i) => band(i % 6, 25 * Math.pow(1.5, i), (i % 5) * 3 - 6, 0.4 + i * 0.3, 12 * (1 + (i % 4)))),
    },
    rates: [44100, 48000, 88200, 96000],
  },
  // Out-of-range values are clamped as the record's normalisation does, and a frequency above
  // 0.49 of the rate is designed at 0.49 of the rate.
  { name: 'values out of range', config: { eqEnabled: true, eq: [band(2, 30000, 40, 100), band(1, 5, -30, 0.01), band(4, 19000, 9, 0.5)] }, rates: [32000, 48000] },
  { name: 'disabled bands take no part', config: { eqEnabled: true, eq: [band(2, 1000, 12, 1, 12, false), band(4, 6000, 6, 0.7)] }, rates: allRates },
  { name: 'more than sixteen bands use the first sixteen', config: { eqEnabled: true, eq: Array.from({ length: 18 }, (_, i) => band(2, 100 + i * 900, i < 16 ? 0 : 12, 1)).concat([]) , flat: true }, rates: [48000] },
  { name: 'equaliser off', config: { eqEnabled: false, eq: [band(2, 1000, 12, 1)], flat: true }, rates: [48000] },
];
