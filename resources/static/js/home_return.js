// The home-return (Ruvo回家) section of the explore tab: the phone alternates
// between the user's real position and a distant city of the same UTC
// offset. The real position is this computer's own fix, or a point the user
// picks on the map.

import { get, post } from './api.js';
import { formatCoord } from './coords.js';
import { userOffsetHours } from './destinations.js';
import { pollNow } from './location.js';
import { bus, set, state } from './state.js';
import { $, h, Message, withBusy } from './ui.js';

const POLL_MS = 2000;
const DEFAULT_INTERVAL = 20;
const MIN_INTERVAL = 5;

let mapView = null;
let homeLayer = null;
let picked = null;   // {lat, lng} chosen on the map
let picking = false; // the next map click chooses the home point
let status = null;   // last /api/ruvo/status
let timer = null;
const msg = {};

// The interval field as a whole number of seconds, or null when it is not one.
export function readInterval(text) {
  const value = String(text ?? '').trim();
  if (!/^\d+$/.test(value)) return null;
  const n = Number(value);
  return n >= MIN_INTERVAL && n <= 86400 ? n : null;
}

// The body of /api/ruvo/start: the home fields only for a point picked on
// the map (the server takes this computer's own fix otherwise).
export function startBody(interval, point, now = Date.now(), offset = userOffsetHours()) {
  const body = { interval, user_tz: offset };
  if (point) {
    Object.assign(body, { home_lat: point.lat, home_lng: point.lng, home_accuracy: 0, home_captured_at_ms: now });
  }
  return body;
}

function useMap() {
  return $('ruvo-home-map').checked;
}

function markHome() {
  if (!mapView || !window.L) return;
  if (!homeLayer) homeLayer = window.L.layerGroup().addTo(mapView.map);
  homeLayer.clearLayers();
  if (!picked || !useMap()) return;
  window.L.marker([picked.lat, picked.lng], {
    icon: window.L.divIcon({ className: 'ruvo-home-marker', html: '<span class="ruvo-home-dot"></span>', iconSize: [16, 16], iconAnchor: [8, 8] }),
    title: '真實位置',
    keyboard: false,
  }).bindTooltip('真實位置', { direction: 'top', offset: [0, -8] }).addTo(homeLayer);
}

function setPicking(on) {
  picking = on;
  const button = $('ruvo-pick');
  button.setAttribute('aria-pressed', String(on));
  button.textContent = on ? '取消選點' : '在地圖上點選';
  const badge = $('map-mode-badge');
  if (on) {
    set({ mapMode: 'ruvo-home' });
    if (badge) badge.textContent = '點擊地圖：選擇真實位置';
  } else if (state.mapMode === 'ruvo-home') {
    set({ mapMode: 'teleport' });
    if (badge) badge.textContent = '點擊地圖：傳送';
  }
}

function renderHomeChoice() {
  const map = useMap();
  $('ruvo-pick').disabled = !map;
  $('ruvo-home-point').textContent = map
    ? (picked ? `已選：${formatCoord(picked.lat, picked.lng, 5)}` : '尚未選擇位置')
    : '開始時讀取這台電腦的目前位置。';
  if (!map && picking) setPicking(false);
  markHome();
}

function timeOf(stamp) {
  const m = /T(\d\d:\d\d:\d\d)/.exec(String(stamp || ''));
  return m ? m[1] : '';
}

function renderStatus() {
  const s = status || { running: false, paused: false, history: [] };
  const stateText = !s.running ? '未啟動' : s.paused ? '已暫停' : `執行中 · 每 ${s.interval_s} 秒切換`;
  const badge = $('ruvo-state');
  badge.textContent = stateText;
  badge.dataset.state = !s.running ? 'idle' : s.paused ? 'paused' : 'running';
  $('ruvo-pause').disabled = !s.running || s.paused;
  $('ruvo-resume').disabled = !s.running || !s.paused;
  $('ruvo-stop').disabled = !s.running;
  const jumps = (s.history || []).slice(-5).reverse();
  $('ruvo-history').replaceChildren(...jumps.map((j) => h('li', {},
    h('span', {}, j.label),
    h('span', { class: 'muted mono' }, timeOf(j.ts)))));
  $('ruvo-history-empty').hidden = jumps.length > 0;
}

async function refresh() {
  try {
    status = await get('/api/ruvo/status');
    msg.ruvo.el.dataset.poll = 'ok';
  } catch (err) {
    msg.ruvo.error(err);
    return;
  }
  renderStatus();
  if (status.running) schedule();
  else unschedule();
}

function schedule() {
  if (timer) return;
  timer = setInterval(() => {
    refresh();
    pollNow();
  }, POLL_MS);
}

function unschedule() {
  if (timer) clearInterval(timer);
  timer = null;
}

async function start(button) {
  const interval = readInterval($('ruvo-interval').value);
  if (interval === null) {
    msg.ruvo.error(`間隔秒數必須是 ${MIN_INTERVAL} 以上的整數。`);
    return;
  }
  if (useMap() && !picked) {
    msg.ruvo.error('請先在地圖上點選你的真實位置。');
    return;
  }
  const busy = useMap() ? '啟動中…' : '讀取位置中…';
  const data = await withBusy(button, busy, () => post('/api/ruvo/start', startBody(interval, useMap() ? picked : null)), msg.ruvo);
  if (!data) return;
  if (!data.success) {
    msg.ruvo.error('無法啟動Ruvo回家，請確認裝置連線後再試。');
  } else {
    msg.ruvo.ok(`已啟動：同時區城市 ${data.same_timezone_city_count} 個，每 ${Math.max(MIN_INTERVAL, data.interval_s)} 秒切換。`);
  }
  await refresh();
}

async function control(button, action, done) {
  const data = await withBusy(button, '處理中…', () => post(`/api/ruvo/${action}`), msg.ruvo);
  if (!data) return;
  if (data.success) msg.ruvo.ok(done);
  else msg.ruvo.error(action === 'stop' ? 'Ruvo回家仍在停止中，請稍候再試。' : 'Ruvo回家沒有在執行。');
  await refresh();
}

function buildSection(panel) {
  panel.append(h('section', { class: 'ruvo', id: 'ruvo', 'aria-labelledby': 'ruvo-title' },
    h('h2', { id: 'ruvo-title' }, 'Ruvo回家'),
    h('p', { class: 'muted small' }, '手機會定時在你的真實位置與同時區的遠方城市之間切換。'),
    h('div', { class: 'ruvo-row' },
      h('label', { class: 'field inline', for: 'ruvo-interval' }, '間隔（秒）'),
      h('input', { type: 'number', id: 'ruvo-interval', min: String(MIN_INTERVAL), step: '1', value: String(DEFAULT_INTERVAL), inputmode: 'numeric' })),
    h('fieldset', { class: 'ruvo-home' },
      h('legend', {}, '真實位置'),
      h('label', { class: 'check' }, h('input', { type: 'radio', name: 'ruvo-home', id: 'ruvo-home-computer', value: 'computer', checked: true }), ' 使用這台電腦的位置'),
      h('label', { class: 'check' }, h('input', { type: 'radio', name: 'ruvo-home', id: 'ruvo-home-map', value: 'map' }), ' 在地圖上選擇'),
      h('div', { class: 'ruvo-row' },
        h('button', { type: 'button', class: 'btn btn-small', id: 'ruvo-pick', 'aria-pressed': 'false', disabled: true }, '在地圖上點選'),
        h('span', { class: 'muted small', id: 'ruvo-home-point' }))),
    h('div', { class: 'btn-row' },
      h('button', { type: 'button', class: 'btn btn-primary', id: 'ruvo-start' }, '開始'),
      h('button', { type: 'button', class: 'btn', id: 'ruvo-pause', disabled: true }, '暫停'),
      h('button', { type: 'button', class: 'btn', id: 'ruvo-resume', disabled: true }, '繼續'),
      h('button', { type: 'button', class: 'btn btn-danger', id: 'ruvo-stop', disabled: true }, '停止')),
    h('p', { id: 'ruvo-msg' }),
    h('p', { class: 'small' }, '狀態：', h('span', { class: 'badge', id: 'ruvo-state', 'aria-live': 'polite' }, '未啟動')),
    h('p', { class: 'muted small', id: 'ruvo-history-empty' }, '還沒有切換紀錄。'),
    h('ol', { class: 'ruvo-history', id: 'ruvo-history', 'aria-label': '最近的切換' })));
}

export function initHomeReturn(view) {
  mapView = view;
  const panel = $('panel-explore');
  if (!panel) return;
  buildSection(panel);
  msg.ruvo = new Message($('ruvo-msg'));
  $('ruvo-home-computer').addEventListener('change', renderHomeChoice);
  $('ruvo-home-map').addEventListener('change', renderHomeChoice);
  $('ruvo-pick').addEventListener('click', () => setPicking(!picking));
  $('ruvo-start').addEventListener('click', (e) => start(e.currentTarget));
  $('ruvo-pause').addEventListener('click', (e) => control(e.currentTarget, 'pause', '已暫停，手機停在目前位置。'));
  $('ruvo-resume').addEventListener('click', (e) => control(e.currentTarget, 'resume', '已繼續。'));
  $('ruvo-stop').addEventListener('click', (e) => control(e.currentTarget, 'stop', '已停止，手機停在最後的位置。'));
  bus.on('map:click', (p) => {
    if (!picking || state.mapMode !== 'ruvo-home') return;
    picked = { lat: p.lat, lng: p.lng };
    // After the other map listeners have seen this click in pick mode.
    queueMicrotask(() => {
      setPicking(false);
      renderHomeChoice();
    });
  });
  // Another panel took the map (drawing a route): the pick is off.
  bus.on('change:mapMode', (mode) => {
    if (picking && mode !== 'ruvo-home') {
      picking = false;
      $('ruvo-pick').setAttribute('aria-pressed', 'false');
      $('ruvo-pick').textContent = '在地圖上點選';
    }
  });
  bus.on('tab:explore', refresh);
  renderHomeChoice();
  renderStatus();
}
