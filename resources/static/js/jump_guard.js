// The guard on jumps: how far a teleport or a walk start moves the phone,
// a confirmation beyond the user's limit, and an optional cool-down that
// lasts as long as travelling that far would take at the user's speed.
// Settings and a running cool-down live in this browser's storage, so a
// reload does not skip them.

import { formatDistance, haversineM } from './coords.js';
import { ask } from './dialog.js';
import { bus, state, walkLimits } from './state.js';
import { $ } from './ui.js';

const SETTINGS_KEY = 'tarvolo.jumpGuard';
const COOLDOWN_KEY = 'tarvolo.jumpCooldown';
export const DEFAULTS = { limitKm: 1, cooldown: false, speedKmh: 60 };
// A route that starts farther away than this offers a walk to its start.
export const APPROACH_OFFER_M = 100;

// Tests move time forward through window.tarvoloClock.
const clock = { now: () => Date.now() };

function load(key, fallback) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return value && typeof value === 'object' ? value : fallback;
  } catch {
    return fallback;
  }
}

export function settings() {
  const s = { ...DEFAULTS, ...load(SETTINGS_KEY, {}) };
  if (!(Number(s.limitKm) > 0)) s.limitKm = DEFAULTS.limitKm;
  if (!(Number(s.speedKmh) > 0)) s.speedKmh = DEFAULTS.speedKmh;
  return { limitKm: Number(s.limitKm), cooldown: Boolean(s.cooldown), speedKmh: Number(s.speedKmh) };
}

function saveSettings(s) {
  localStorage.setItem(SETTINGS_KEY, JSON.stringify(s));
}

// Where the phone is now, as far as the page knows: the virtual position
// while one is in force, else unknown (the phone uses its real GPS).
export function currentPosition() {
  return state.simulating ? { lat: state.location.lat, lng: state.location.lng } : null;
}

export function distanceFromCurrent(target) {
  const from = currentPosition();
  return from ? haversineM(from, target) : null;
}

// "距離目前位置 1.23 公里" or nothing when the position is unknown.
export function distanceText(meters) {
  return meters === null ? '' : `距離目前位置 ${formatDistance(meters)}`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = s % 60;
  if (hours) return `${hours} 小時 ${minutes} 分`;
  if (minutes) return `${minutes} 分 ${secs} 秒`;
  return `${secs} 秒`;
}

export function travelSeconds(meters, speedKmh = settings().speedKmh) {
  return meters / (speedKmh / 3.6);
}

function cooldownLeft() {
  const c = load(COOLDOWN_KEY, null);
  if (!c || !Number.isFinite(c.until)) return 0;
  return Math.max(0, (c.until - clock.now()) / 1000);
}

// Asks before a jump of `meters` when it is beyond the limit. `what` names
// the action ("傳送", "開始路線"). Answers true when the jump may go ahead.
// With `asked`, the user has already agreed to the distance: only a running
// cool-down asks again.
export async function confirmJump(meters, what = '傳送', { asked = false } = {}) {
  if (meters === null) return true;
  const s = settings();
  const far = meters > s.limitKm * 1000;
  if (!far) return true;
  const left = s.cooldown ? cooldownLeft() : 0;
  if (asked && left <= 0) return true;
  const lines = [`這次${what}${distanceText(meters)}，超過你設定的上限（${formatDistance(s.limitKm * 1000)}）。`];
  if (left > 0) {
    lines.push(`上一次遠距跳躍的冷卻還剩 ${formatDuration(left)}。建議等倒數結束再跳。`);
  } else if (s.cooldown) {
    lines.push(`以 ${s.speedKmh} km/h 移動這段距離約需 ${formatDuration(travelSeconds(meters, s.speedKmh))}，跳過去後會開始倒數。`);
  }
  const answer = await ask({
    title: left > 0 ? '冷卻中，要等倒數結束嗎？' : '確定要跳這麼遠？',
    text: lines.join('\n'),
    choices: left > 0
      ? [{ id: 'wait', label: `倒數結束後自動${what}`, kind: 'primary' }, { id: 'go', label: `不等了，立即${what}`, kind: 'danger' }]
      : [{ id: 'go', label: `確定${what}`, kind: 'primary' }],
  });
  if (answer === 'wait') return waitForCooldown(what);
  return answer === 'go';
}

// Holds a jump until the cool-down ends; the user may skip the rest of the
// cool-down (the jump goes at once) or drop the waiting jump.
let waiting = null;
function waitForCooldown(what) {
  if (waiting) waiting.resolve(false);
  return new Promise((resolve) => {
    waiting = { resolve, what };
    renderCooldown();
  });
}

function settleWaiting(go) {
  if (!waiting) return;
  const { resolve } = waiting;
  waiting = null;
  resolve(go);
}

// Before a walk starts: a start far from the phone offers to walk there
// first. Answers 'direct' (jump to the start), 'approach' (walk from the
// current position to the start first) or null (cancelled).
export async function planWalkStart(first, { loop = false, speedMps = walkLimits.default } = {}) {
  const meters = distanceFromCurrent(first);
  if (meters === null || meters <= APPROACH_OFFER_M) return 'direct';
  const s = settings();
  const far = meters > s.limitKm * 1000;
  const lines = [`路線起點${distanceText(meters)}。`];
  if (far) lines.push(`直接開始會讓手機跳過去，超過你設定的上限（${formatDistance(s.limitKm * 1000)}）。`);
  if (loop) lines.push('循環路線不能先走過去（每一圈都會繞回目前位置）。');
  const choices = [];
  if (!loop) choices.push({ id: 'approach', label: `先走到起點（約 ${formatDuration(meters / speedMps)}）`, kind: 'primary' });
  choices.push({ id: 'direct', label: '直接從起點開始', kind: far ? 'danger' : (loop ? 'primary' : undefined) });
  const answer = await ask({ title: '路線起點離目前位置很遠', text: lines.join('\n'), choices });
  if (answer === 'direct' && !(await confirmJump(meters, '開始路線', { asked: true }))) return null;
  return answer;
}

// Called after a jump reached the phone: a far one starts the cool-down.
export function noteJump(meters) {
  const s = settings();
  if (meters === null || !s.cooldown || meters <= s.limitKm * 1000) return;
  const seconds = travelSeconds(meters, s.speedKmh);
  localStorage.setItem(COOLDOWN_KEY, JSON.stringify({ until: clock.now() + seconds * 1000, meters }));
  renderCooldown();
}

function renderCooldown() {
  const box = $('jump-cooldown');
  if (!box) return;
  const left = settings().cooldown ? cooldownLeft() : 0;
  if (left <= 0 && waiting) settleWaiting(true);
  box.hidden = left <= 0;
  $('jump-wait-cancel').hidden = !waiting;
  if (left > 0) {
    $('jump-cooldown-text').textContent = waiting
      ? `跳躍冷卻還剩 ${formatDuration(left)}，結束後自動${waiting.what}`
      : `跳躍冷卻：還剩 ${formatDuration(left)}`;
  }
}

function renderSettings() {
  const s = settings();
  $('guard-limit').value = String(s.limitKm);
  $('guard-cooldown').checked = s.cooldown;
  $('guard-speed').value = String(s.speedKmh);
  $('guard-speed').disabled = !s.cooldown;
}

function readSettings() {
  const limit = Number($('guard-limit').value);
  const speed = Number($('guard-speed').value);
  const s = settings();
  saveSettings({
    limitKm: limit > 0 ? limit : s.limitKm,
    cooldown: $('guard-cooldown').checked,
    speedKmh: speed > 0 ? speed : s.speedKmh,
  });
  $('guard-speed').disabled = !$('guard-cooldown').checked;
  renderCooldown();
}

export function initJumpGuard() {
  window.tarvoloClock = clock;
  renderSettings();
  for (const id of ['guard-limit', 'guard-cooldown', 'guard-speed']) $(id).addEventListener('change', readSettings);
  $('jump-cooldown-skip').addEventListener('click', () => {
    localStorage.removeItem(COOLDOWN_KEY);
    renderCooldown();
  });
  $('jump-wait-cancel').addEventListener('click', () => {
    settleWaiting(false);
    renderCooldown();
  });
  window.addEventListener('storage', (e) => {
    if (e.key === SETTINGS_KEY) renderSettings();
    if (e.key === SETTINGS_KEY || e.key === COOLDOWN_KEY) renderCooldown();
  });
  renderCooldown();
  setInterval(renderCooldown, 1000);
  bus.on('jump-guard:render', renderCooldown);
}
