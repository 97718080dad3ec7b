// Teleport panel, the live position poll, the simulated / real GPS indicator
// and the native-location window.

import { get, post } from './api.js';
import { formatCoord, parseCoordList } from './coords.js';
import { bus, set, state } from './state.js';
import { $, Message, withBusy } from './ui.js';

// The marker follows a moving phone closely; an idle one is checked less often.
const POLL_MOVING_MS = 500;
const POLL_IDLE_MS = 1500;
const msg = {};
let mapView = null;
let polling = false;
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

// Teleports and reports to `report` (a Message, or the map). Answers true on success.
export async function teleportTo({ lat, lng, label = '' }, report, button) {
  const show = report || { ok: (t) => mapMessage(t, 'ok'), error: (e) => mapMessage(e.message || String(e), 'error'), info: (t) => mapMessage(t, 'info') };
  if (!report) mapView?.showPending({ lat, lng });
  try {
    const data = await withBusy(button, '傳送中…', () => post('/api/teleport', { lat, lng, label }));
    applyLocation(data.location, true);
    show.ok(`已傳送到 ${placeName(data.location.lat, data.location.lng, data.location.label)}`);
    bus.emit('teleported', data.location);
    return true;
  } catch (err) {
    // A failed write still moves the program's position (the answer says where).
    if (err.data && err.data.location) applyLocation(err.data.location, state.simulating);
    show.error(err);
    return false;
  } finally {
    mapView?.clearPending();
  }
}

function applyLocation(location, simulating) {
  if (!location) return;
  set({ location: { lat: Number(location.lat), lng: Number(location.lng), label: location.label || '' }, simulating });
}

function renderIndicator() {
  const pill = $('gps-indicator');
  const text = $('gps-indicator-text');
  const pause = state.pause;
  pill.classList.remove('is-sim', 'is-real', 'is-native');
  if (pause && pause.active) {
    pill.classList.add('is-native');
    pill.dataset.state = 'native';
    text.textContent = pause.remaining_seconds > 0 ? `原生 GPS · ${pause.remaining_seconds} 秒後恢復` : '正在恢復模擬…';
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
      location: { lat: Number(loc.location.lat), lng: Number(loc.location.lng), label: loc.location.label || '' },
      simulating: Boolean(loc.is_simulating),
      walking: Boolean(sim.walking),
      pause: sim.temporary_pause || null,
    };
    if (sim.walking || state.walking) {
      const walk = await get('/api/walk/status');
      changes.walk = walk;
      changes.walking = Boolean(walk.is_walking) || Boolean(sim.walking);
    }
    set(changes);
    showPollError(null);
  } catch (err) {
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
  const text = $('teleport-coords').value;
  const points = parseCoordList(text);
  if (!points.length) {
    msg.teleport.error('請輸入有效的座標，例如 25.0330, 121.5654（緯度在前，以逗號分隔）。');
    $('teleport-coords').focus();
    return;
  }
  const label = $('teleport-label').value.trim();
  const ok = await teleportTo({ ...points[0], label }, msg.teleport, $('teleport-go'));
  if (ok) mapView?.centerOn(points[0].lat, points[0].lng);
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
    msg.sim.ok(data.hint || '已停止所有模擬。');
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

  bus.on('map:click', (point) => {
    if (state.mapMode !== 'teleport') return;
    teleportTo(point, null);
  });
  bus.on('map:cursor', (p) => { $('readout-cursor').textContent = p ? formatCoord(p.lat, p.lng) : '—'; });
  bus.on('map:offline', () => { $('map-offline').hidden = false; });
  bus.on('map:online', () => { $('map-offline').hidden = true; });
  bus.on('map:message', ({ text, kind }) => mapMessage(text, kind));
  bus.on('change:location', renderReadout);
  bus.on('change:simulating', () => { renderReadout(); renderIndicator(); });
  bus.on('change:walking', renderIndicator);
  bus.on('change:joystick', renderIndicator);
  bus.on('change:pause', () => { renderIndicator(); renderPause(); });

  renderReadout();
  renderIndicator();
  const loop = async () => {
    await pollOnce();
    const moving = state.walking || state.joystick || (state.pause && state.pause.active);
    setTimeout(loop, moving ? POLL_MOVING_MS : POLL_IDLE_MS);
  };
  loop();
}
