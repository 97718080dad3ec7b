// Teleport panel, the live position poll, the simulated / real GPS indicator
// and the native-location window.

import { get, post } from './api.js';
import { parseSingleCoordinate } from './coord_input.js';
import { formatCoord, formatDistance, parseCoordList } from './coords.js';
import { ask } from './dialog.js';
import { confirmJump, distanceFromCurrent, distanceText, noteJump } from './jump_guard.js';
import { bus, set, state, walkFailing } from './state.js';
import { $, Message, withBusy } from './ui.js';

// The marker follows a moving phone closely; an idle one is checked less often.
const POLL_MOVING_MS = 500;
const POLL_IDLE_MS = 1500;
const msg = {};
let mapView = null;
let polling = false;
let walkChecked = false;
let mapMsgTimer = null;

// Map actions report on the map itself.
function mapMessage(text, kind) {
  clearTimeout(mapMsgTimer);
  msg.map.show(text, kind);
  if (kind === 'ok' || kind === 'info') mapMsgTimer = setTimeout(() => msg.map.clear(), 3500);
}

function placeName(lat, lng, label) {
  return label ? `${label}（${formatCoord(lat, lng, 5)}）` : formatCoord(lat, lng, 5);
}

// A refused teleport leaves the shown position where it was, although the
// server now reports the refused target as its position: while it does, the
// page keeps showing where the phone really is.
let held = null; // {refused: {lat, lng}, shown: location}

const samePlace = (a, b) => Math.abs(a.lat - b.lat) < 1e-9 && Math.abs(a.lng - b.lng) < 1e-9;

// Teleports and reports to `report` (a Message, or the map). Jumps beyond the
// user's limit ask first unless `guarded` is false (the caller already asked).
// Answers true on success.
export async function teleportTo({ lat, lng, label = '' }, report, button, { guarded = true } = {}) {
  const show = report || { ok: (t) => mapMessage(t, 'ok'), error: (e) => mapMessage(e.message || String(e), 'error'), info: (t) => mapMessage(t, 'info') };
  const meters = distanceFromCurrent({ lat, lng });
  if (guarded && !(await confirmJump(meters))) {
    show.info('已取消傳送。');
    return false;
  }
  if (!report) mapView?.showPending({ lat, lng });
  const before = { ...state.location };
  try {
    const data = await withBusy(button, '傳送中…', () => post('/api/teleport', { lat, lng, label }));
    held = null;
    applyLocation(data.location, true);
    const away = meters === null ? '' : `（距離原本位置 ${formatDistance(meters)}）`;
    show.ok(`已傳送到 ${placeName(data.location.lat, data.location.lng, data.location.label)}${away}`);
    noteJump(meters);
    // A position reached the phone: an old walk failure no longer describes it.
    if (walkFailing() && !state.walking) set({ walk: null });
    bus.emit('teleported', data.location);
    return true;
  } catch (err) {
    // The phone did not get the position: keep showing where it was.
    if (err.data && err.data.location) held = { refused: { lat: Number(err.data.location.lat), lng: Number(err.data.location.lng) }, shown: before };
    show.error(err);
    return false;
  } finally {
    mapView?.clearPending();
  }
}

// The position to show for what the server reports.
function shownLocation(location) {
  if (held && samePlace(location, held.refused)) return held.shown;
  held = null;
  return location;
}

function applyLocation(location, simulating) {
  if (!location) return;
  set({ location: { lat: Number(location.lat), lng: Number(location.lng), label: location.label || '' }, simulating });
}

function renderIndicator() {
  const pill = $('gps-indicator');
  const text = $('gps-indicator-text');
  const pause = state.pause;
  pill.classList.remove('is-sim', 'is-real', 'is-native', 'is-unknown', 'is-error');
  if (state.serverDown) {
    pill.classList.add('is-unknown');
    pill.dataset.state = 'unknown';
    text.textContent = '定位狀態不明';
  } else if (pause && pause.active) {
    pill.classList.add('is-native');
    pill.dataset.state = 'native';
    text.textContent = pause.remaining_seconds > 0 ? `原生 GPS · ${pause.remaining_seconds} 秒後恢復` : '正在恢復模擬…';
  } else if (walkFailing()) {
    // Positions are not reaching the phone: not green, whatever the server simulates.
    pill.classList.add('is-error');
    pill.dataset.state = 'error';
    text.textContent = state.walk.stop_reason ? '定位寫入失敗 · 已停止行走' : '定位寫入失敗 · 行走中';
  } else if (state.simulating) {
    pill.classList.add('is-sim');
    pill.dataset.state = 'simulated';
    text.textContent = state.joystick ? '模擬定位 · 搖桿' : state.walking ? '模擬定位 · 行走中' : '模擬定位中';
  } else {
    pill.classList.add('is-real');
    pill.dataset.state = 'real';
    text.textContent = '真實 GPS';
  }
}

function renderReadout() {
  const loc = state.location;
  $('readout-current').textContent = formatCoord(loc.lat, loc.lng);
  $('readout-label').textContent = loc.label ? `· ${loc.label}` : '';
  mapView?.setPosition(loc, state.simulating);
}

function renderPause() {
  const pause = state.pause;
  const box = $('native-countdown');
  if (pause && pause.active) {
    box.hidden = false;
    $('native-remaining').textContent = String(pause.remaining_seconds);
    $('native-countdown-text').textContent = pause.remaining_seconds > 0 ? '秒後恢復模擬' : '正在恢復模擬…';
  } else {
    box.hidden = true;
  }
  if (pause && pause.restore_failed) {
    msg.native.error(`${pause.error || '無法恢復虛擬定位。'}\n再按一次「暫時切換原生定位」可重試恢復。`);
  }
}

function showPollError(err) {
  const el = $('poll-error');
  if (err) {
    el.textContent = `無法更新狀態：${err.message}`;
    el.title = err.message;
    el.hidden = false;
  } else {
    el.hidden = true;
  }
}

// One round of the live poll: position, simulation state and, while a walk
// runs, the walk status.
async function pollOnce() {
  if (polling) return;
  polling = true;
  try {
    const [loc, sim] = await Promise.all([get('/api/location'), get('/api/sim/status')]);
    const changes = {
      location: shownLocation({ lat: Number(loc.location.lat), lng: Number(loc.location.lng), label: loc.location.label || '' }),
      simulating: Boolean(loc.is_simulating),
      walking: Boolean(sim.walking),
      pause: sim.temporary_pause || null,
    };
    // Also once after loading: a walk that stopped by itself has its reason there.
    if (sim.walking || state.walking || !walkChecked) {
      walkChecked = true;
      const walk = await get('/api/walk/status');
      changes.walk = walk;
      changes.walking = Boolean(walk.is_walking) || Boolean(sim.walking);
    }
    set({ ...changes, serverDown: false });
    showPollError(null);
  } catch (err) {
    // Without an answer nothing is known: the pills must not stay green.
    if (err.status === 0) set({ serverDown: true });
    if (!err.sessionExpired) showPollError(err);
  } finally {
    polling = false;
  }
}

export function pollNow() {
  return pollOnce();
}

async function onTeleportSubmit(e) {
  e.preventDefault();
  const parsed = parseSingleCoordinate($('teleport-coords').value);
  if (parsed.error) {
    msg.teleport.error(parsed.error);
    $('teleport-coords').focus();
    return;
  }
  if (parsed.zero) {
    const answer = await ask({
      title: '要傳送到 0, 0 嗎？',
      text: '0, 0 位於幾內亞灣的海面上，通常是漏填座標的結果。',
      choices: [{ id: 'go', label: '確定傳送到 0, 0', kind: 'danger' }],
    });
    if (answer !== 'go') {
      msg.teleport.info('已取消傳送。');
      return;
    }
  }
  const point = { lat: parsed.lat, lng: parsed.lng };
  const label = $('teleport-label').value.trim();
  const ok = await teleportTo({ ...point, label }, msg.teleport, $('teleport-go'));
  if (ok) mapView?.centerOn(point.lat, point.lng);
}

// Reads the system clipboard through the server; the text is parsed here.
export async function readClipboard(report, button) {
  try {
    const data = await withBusy(button, '讀取中…', () => get('/api/clipboard/read'));
    return data.text || '';
  } catch (err) {
    report.error(`${err.message}\n也可以直接在輸入框按 Ctrl+V（⌘V）貼上。`);
    return null;
  }
}

async function onPaste(button) {
  const text = await readClipboard(msg.teleport, button);
  if (text === null) return;
  const points = parseCoordList(text);
  if (!points.length) {
    msg.teleport.error('剪貼簿內容沒有可用的座標（需要「緯度, 經度」格式）。');
    return;
  }
  $('teleport-coords').value = formatCoord(points[0].lat, points[0].lng);
  $('teleport-coords').dispatchEvent(new Event('input'));
  const labelLine = text.split(/\r?\n/).map((l) => l.trim()).find((l) => l && !parseCoordList(l).length);
  if (labelLine && !$('teleport-label').value.trim()) $('teleport-label').value = labelLine.slice(0, 160);
  if (points.length > 1) {
    bus.emit('paste:list', text);
    msg.teleport.info(`剪貼簿有 ${points.length} 個座標，已放入「路線」頁的座標清單；這裡先填入第一個。`);
  } else {
    msg.teleport.info('已貼上座標，按「傳送」前往。');
  }
  $('teleport-go').focus();
}

async function onCopy(button) {
  try {
    const data = await withBusy(button, '複製中…', () => post('/api/location/copy'));
    msg.teleport.ok(`已複製到剪貼簿：\n${data.text}`);
  } catch (err) {
    const loc = state.location;
    const text = `${loc.label ? `${loc.label}\n` : ''}${formatCoord(loc.lat, loc.lng)}`;
    if (err.status === 500 && navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        msg.teleport.warn(`${err.message}\n已改用頁面剪貼簿複製：${text}`);
        return;
      } catch {
        // fall through to the server's message
      }
    }
    msg.teleport.error(err);
  }
}

async function onStop(button) {
  try {
    await withBusy(button, '停止中…', () => post('/api/stop'));
    set({ simulating: false, walking: false, joystick: false });
    msg.sim.ok('已停止模擬，手機回到真實 GPS。');
    bus.emit('stopped');
  } catch (err) {
    msg.sim.error(err.data && !err.data.error ? '停止模擬失敗，請重新連接裝置後再試。' : err);
  }
  pollOnce();
}

async function onCancel(button) {
  const data = await withBusy(button, '取消中…', () => post('/api/sim/cancel'), msg.sim);
  if (data) {
    set({ simulating: false, walking: false, joystick: false });
    msg.sim.ok('已停止所有模擬，手機回到真實 GPS；下次傳送或開始路線時會自動重新模擬。');
    bus.emit('stopped');
  }
  pollOnce();
}

async function onNativeWindow(button) {
  msg.native.clear();
  try {
    const data = await withBusy(button, '切換中…', () => post('/api/location/pause-temporary'));
    set({ pause: data.pause || null });
    if (data.already_active) msg.native.info('原生定位已在進行中，時間到會自動恢復模擬。');
    else if (data.pause && data.pause.active) msg.native.ok('手機正在使用原生 GPS，時間到會自動恢復模擬。');
    else msg.native.ok('已恢復虛擬定位。');
  } catch (err) {
    if (err.data && err.data.pause) set({ pause: err.data.pause });
    msg.native.error(err);
  }
}

export function initLocation(view) {
  mapView = view;
  msg.teleport = new Message($('teleport-msg'));
  msg.sim = new Message($('sim-msg'));
  msg.native = new Message($('native-msg'));
  msg.map = new Message($('map-msg'));
  msg.map.el.addEventListener('click', () => msg.map.clear());

  $('teleport-form').addEventListener('submit', onTeleportSubmit);
  $('teleport-paste').addEventListener('click', (e) => onPaste(e.currentTarget));
  $('location-copy').addEventListener('click', (e) => onCopy(e.currentTarget));
  $('sim-stop').addEventListener('click', (e) => onStop(e.currentTarget));
  $('sim-cancel').addEventListener('click', (e) => onCancel(e.currentTarget));
  $('native-window').addEventListener('click', (e) => onNativeWindow(e.currentTarget));
  $('map-center').addEventListener('click', () => mapView.centerOn(state.location.lat, state.location.lng));
  $('map-follow').addEventListener('change', (e) => { mapView.follow = e.currentTarget.checked; });

  bus.on('map:click', async (point) => {
    if (state.mapMode !== 'teleport') return;
    // A stray click must not end a walk or the joystick unasked.
    const moving = state.walking ? '路線' : state.joystick ? '搖桿' : '';
    if (moving) {
      const away = distanceText(distanceFromCurrent(point));
      const answer = await ask({
        title: `要停止${moving}並傳送嗎？`,
        text: `${moving}正在進行。傳送到 ${formatCoord(point.lat, point.lng, 5)}${away ? `（${away}）` : ''} 會停止${moving}。`,
        choices: [{ id: 'go', label: `停止${moving}並傳送`, kind: 'danger' }],
        cancelLabel: `繼續${moving}`,
      });
      if (answer !== 'go') return;
    }
    teleportTo(point, null);
  });
  bus.on('map:center', (p) => mapView.centerOn(p.lat, p.lng));
  bus.on('map:cursor', (p) => { $('readout-cursor').textContent = p ? formatCoord(p.lat, p.lng) : '—'; });
  bus.on('map:offline', () => { $('map-offline').hidden = false; });
  bus.on('map:online', () => { $('map-offline').hidden = true; });
  bus.on('map:message', ({ text, kind }) => mapMessage(text, kind));
  bus.on('change:location', renderReadout);
  bus.on('change:simulating', () => { renderReadout(); renderIndicator(); });
  bus.on('change:walking', renderIndicator);
  bus.on('change:walk', renderIndicator);
  bus.on('change:joystick', renderIndicator);
  bus.on('change:pause', () => { renderIndicator(); renderPause(); });
  bus.on('change:serverDown', renderIndicator);
  // Messages that the state has moved past are cleared (errors stay until
  // the next action).
  const clearStale = (...messages) => {
    for (const m of messages) if (m.el.dataset.kind !== 'error') m.clear();
  };
  bus.on('change:simulating', (on) => { if (on) clearStale(msg.sim); });
  bus.on('change:walking', (on) => { if (on) clearStale(msg.teleport, msg.sim); });
  bus.on('change:joystick', (on) => { if (on) clearStale(msg.teleport, msg.sim); });
  let pauseActive = false;
  bus.on('change:pause', (pause) => {
    const active = Boolean(pause && pause.active);
    if (pauseActive && !active) clearStale(msg.native);
    pauseActive = active;
  });

  renderReadout();
  renderIndicator();
  const loop = async () => {
    await pollOnce();
    const moving = state.walking || state.joystick || (state.pause && state.pause.active);
    setTimeout(loop, moving ? POLL_MOVING_MS : POLL_IDLE_MS);
  };
  loop();
}
