// What the panels share: the connected device, the current position and the
// movements in progress. Panels change it through set() and listen on `bus`.

import { Emitter } from './ui.js';

export const DEFAULT_POSITION = { lat: 25.033, lng: 121.5654, label: '' };

// Walk speeds in m/s as the server checks them; filled from /api/env at start.
export const walkLimits = { min: NaN, max: NaN, default: NaN };

// Takes the walk limits from the /api/env answer.
export function applyEnv(env) {
  walkLimits.min = Number(env.min_walk_speed_mps);
  walkLimits.max = Number(env.max_walk_speed_mps);
  walkLimits.default = Number(env.default_walk_speed_mps);
}

export const SPEED_PRESETS = [
  { id: 'default', name: '預設', get kmh() { return Math.round(walkLimits.default * 3.6); }, get mps() { return walkLimits.default; } },
  { id: 'walk', name: '慢走', kmh: 5, mps: 1.4 },
  { id: 'brisk', name: '快走', kmh: 9, mps: 2.5 },
  { id: 'bike', name: '單車', kmh: 36, mps: 10.0 },
  { id: 'fast', name: '飛速', kmh: 65, mps: 18.0 },
];

export const bus = new Emitter();

export const state = {
  env: null,
  device: null,            // device summary of the connected device, or null
  location: { ...DEFAULT_POSITION },
  simulating: false,
  walking: false,          // a walk runs on the server
  walk: null,              // last walk status record
  walkRoute: null,         // points of the walk this page started (for progress)
  pause: null,             // native-location window status record
  joystick: false,         // the joystick runs (either mode)
  mapMode: 'teleport',     // 'teleport' | 'draw'
  deviceLost: null,        // name of a device that went away
  serverDown: false,       // the local server stopped answering
};

// The last walk status reports positions that did not reach the phone: some
// writes in a row failed, or the walk stopped because of them.
export function walkFailing() {
  const walk = state.walk;
  return Boolean(walk && (Number(walk.write_failures) > 0 || walk.stop_reason));
}

// Changes fields and tells listeners of each changed field ("change:<name>").
export function set(changes) {
  for (const [key, value] of Object.entries(changes)) {
    const before = state[key];
    state[key] = value;
    if (before !== value) bus.emit(`change:${key}`, value);
  }
  bus.emit('change', changes);
}
