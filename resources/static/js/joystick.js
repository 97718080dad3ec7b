// Joystick panel: an on-screen stick and the keyboard (arrows, WASD) steer
// the position. Two modes: the server's worker moves by direction and speed,
// or the page computes each next position and sets it directly.

import { post } from './api.js';
import { stepFrom } from './coords.js';
import { pollNow } from './location.js';
import { bus, set, SPEED_PRESETS, state } from './state.js';
import { $, h, Message, withBusy } from './ui.js';

const TICK_MS = 500;
const KEY_VECTORS = {
  ArrowUp: [0, 1], KeyW: [0, 1],
  ArrowDown: [0, -1], KeyS: [0, -1],
  ArrowLeft: [-1, 0], KeyA: [-1, 0],
  ArrowRight: [1, 0], KeyD: [1, 0],
};
const COMPASS = ['北', '東北', '東', '東南', '南', '西南', '西', '西北'];

const msg = {};
let running = false;
let mode = 'worker';
let maxSpeed = NaN;  // m/s; the default preset once /api/env has answered
const keys = new Set();
let stickVector = null;       // {x, y} with length <= 1 while the stick is held
let sent = { direction: 0, speed: 0 };
let sending = false;
let pending = false;
let directTimer = null;
let directBusy = false;
let directFailures = 0;

function currentInput() {
  let x = 0;
  let y = 0;
  let magnitude = 0;
  if (stickVector) {
    ({ x, y } = stickVector);
    magnitude = Math.min(1, Math.hypot(x, y));
    if (magnitude < 0.15) magnitude = 0;
  } else {
    for (const code of keys) {
      x += KEY_VECTORS[code][0];
      y += KEY_VECTORS[code][1];
    }
    magnitude = x || y ? 1 : 0;
  }
  const direction = magnitude ? (((Math.atan2(x, y) * 180) / Math.PI) + 360) % 360 : sent.direction;
  return { direction: Math.round(direction * 10) / 10, speed: Math.round(magnitude * maxSpeed * 100) / 100 };
}

function renderReadout(input) {
  const dir = input.speed > 0 ? `${COMPASS[Math.round(input.direction / 45) % 8]} ${Math.round(input.direction)}°` : '—';
  $('joystick-dir').textContent = dir;
  $('joystick-speed-now').textContent = input.speed.toFixed(1);
}

// Sends the newest direction and speed; bursts collapse into one request.
async function sendUpdate() {
  if (!running || mode !== 'worker') return;
  if (sending) {
    pending = true;
    return;
  }
  sending = true;
  try {
    do {
      pending = false;
      const input = currentInput();
      if (input.direction === sent.direction && input.speed === sent.speed) continue;
      sent = input;
      await post('/api/joystick/update', input);
    } while (pending && running);
  } catch (err) {
    msg.joystick.error(err);
    if (err.status === 409) stopLocally();
  } finally {
    sending = false;
  }
}

function inputChanged() {
  const input = currentInput();
  renderReadout(input);
  if (mode === 'worker') sendUpdate();
}

async function directTick() {
  if (!running || directBusy) return;
  const input = currentInput();
  if (input.speed <= 0) return;
  directBusy = true;
  const next = stepFrom(state.location, input.direction, input.speed * (TICK_MS / 1000));
  try {
    const data = await post('/api/joystick/set', next);
    directFailures = 0;
    set({ location: { lat: Number(data.location.lat), lng: Number(data.location.lng), label: data.location.label || '' }, simulating: true });
    if (data.stopped_walk) set({ walking: false });
  } catch (err) {
    directFailures += 1;
    msg.joystick.error(err);
    if (directFailures >= 3 || err.status === 409) stopLocally();
  } finally {
    directBusy = false;
  }
}

function renderRunning() {
  const button = $('joystick-toggle');
  button.textContent = running ? '停止搖桿' : '啟動搖桿';
  button.setAttribute('aria-pressed', String(running));
  button.classList.toggle('btn-primary', !running);
  button.classList.toggle('btn-danger', running);
  $('stick').setAttribute('aria-disabled', String(!running));
  $('stick').classList.toggle('is-active', running);
  for (const input of document.querySelectorAll('input[name="joystick-mode"]')) input.disabled = running;
}

function stopLocally() {
  running = false;
  keys.clear();
  stickVector = null;
  clearInterval(directTimer);
  directTimer = null;
  placeKnob(0, 0);
  renderReadout({ direction: 0, speed: 0 });
  set({ joystick: false });
  renderRunning();
}

async function start(button) {
  msg.joystick.clear();
  sent = { direction: sent.direction, speed: 0 };
  if (mode === 'worker') {
    const data = await withBusy(button, '啟動中…', () => post('/api/joystick/start'), msg.joystick);
    if (!data) return;
    set({ walking: false });
  } else {
    directFailures = 0;
    directTimer = setInterval(directTick, TICK_MS);
  }
  running = true;
  set({ joystick: true, simulating: true });
  renderRunning();
  msg.joystick.ok('搖桿已啟動：按住方向鍵或 W A S D，或拖曳搖桿移動。');
  pollNow();
}

async function stop(button) {
  if (mode === 'worker') {
    const data = await withBusy(button, '停止中…', () => post('/api/joystick/stop'), msg.joystick);
    if (!data) return;
  }
  stopLocally();
  msg.joystick.ok('搖桿已停止，手機停在最後的位置。');
}

function placeKnob(x, y) {
  const stick = $('stick');
  const radius = (stick.clientWidth - $('stick-knob').offsetWidth) / 2;
  $('stick-knob').style.transform = `translate(${x * radius}px, ${-y * radius}px)`;
}

function initStick() {
  const stick = $('stick');
  const move = (e) => {
    const rect = stick.getBoundingClientRect();
    const radius = (rect.width - $('stick-knob').offsetWidth) / 2;
    let x = (e.clientX - rect.left - rect.width / 2) / radius;
    let y = -(e.clientY - rect.top - rect.height / 2) / radius;
    const len = Math.hypot(x, y);
    if (len > 1) {
      x /= len;
      y /= len;
    }
    stickVector = { x, y };
    placeKnob(x, y);
    inputChanged();
  };
  stick.addEventListener('pointerdown', (e) => {
    if (!running) {
      msg.joystick.info('請先按「啟動搖桿」。');
      return;
    }
    stick.setPointerCapture(e.pointerId);
    move(e);
  });
  stick.addEventListener('pointermove', (e) => {
    if (stickVector && running) move(e);
  });
  const release = () => {
    if (!stickVector) return;
    stickVector = null;
    placeKnob(0, 0);
    inputChanged();
  };
  stick.addEventListener('pointerup', release);
  stick.addEventListener('pointercancel', release);
}

function isTyping(target) {
  return target instanceof HTMLElement &&
    (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) &&
    !(target.tagName === 'INPUT' && ['radio', 'checkbox', 'button'].includes(target.type));
}

function keyVectorFromKeys() {
  let x = 0;
  let y = 0;
  for (const code of keys) {
    x += KEY_VECTORS[code][0];
    y += KEY_VECTORS[code][1];
  }
  const len = Math.hypot(x, y);
  placeKnob(len ? x / len : 0, len ? y / len : 0);
}

function initKeyboard() {
  window.addEventListener('keydown', (e) => {
    // Arrow keys belong to the joystick only on its own tab; elsewhere they
    // keep their usual job (lists, fields, the map).
    if (!running || $('panel-joystick').hidden || !(e.code in KEY_VECTORS) || isTyping(e.target) ||
        e.ctrlKey || e.metaKey || e.altKey) return;
    e.preventDefault();
    e.stopPropagation();
    if (keys.has(e.code)) return;
    keys.add(e.code);
    keyVectorFromKeys();
    inputChanged();
  }, true);
  window.addEventListener('keyup', (e) => {
    if (!keys.has(e.code)) return;
    keys.delete(e.code);
    keyVectorFromKeys();
    inputChanged();
  }, true);
  window.addEventListener('blur', () => {
    if (!keys.size) return;
    keys.clear();
    keyVectorFromKeys();
    inputChanged();
  });
}

export function initJoystick() {
  msg.joystick = new Message($('joystick-msg'));
  const select = $('joystick-speed');
  maxSpeed = SPEED_PRESETS[0].mps;
  for (const p of SPEED_PRESETS) {
    select.append(h('option', { value: String(p.mps) }, `${p.name}：${p.kmh} km/h（${p.mps.toFixed(1)} m/s）`));
  }
  select.addEventListener('change', () => {
    maxSpeed = Number(select.value);
    inputChanged();
  });
  for (const input of document.querySelectorAll('input[name="joystick-mode"]')) {
    input.addEventListener('change', () => {
      mode = input.value;
      $('joystick-mode-hint').textContent = mode === 'worker'
        ? '由 Tarvolo 每 0.5 秒依方向與速度移動位置。'
        : '由這個頁面每 0.5 秒算出下一個座標並直接設定（會停止進行中的路線）。';
    });
  }
  $('joystick-toggle').addEventListener('click', (e) => (running ? stop(e.currentTarget) : start(e.currentTarget)));
  initStick();
  initKeyboard();
  // Another movement (a walk, a stop) ends the joystick on the server.
  bus.on('stopped', () => { if (running) stopLocally(); });
  bus.on('change:walking', (walking) => { if (walking && running && mode === 'worker') stopLocally(); });
  renderRunning();
}
