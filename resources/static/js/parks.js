// Theme parks: the catalog by category with each park's calendar state, a
// teleport that warms the phone's GPS up, and a fresh loop round the park's
// footpaths, shown on the map while it is walked.

import { get, post } from './api.js';
import { formatDistance } from './coords.js';
import { confirmJump, distanceFromCurrent, noteJump } from './jump_guard.js';
import { pollNow } from './location.js';
import { bus, set, SPEED_PRESETS } from './state.js';
import { $, h, kmh, Message, withBusy } from './ui.js';

let mapView = null;
let msg = null;
let catalog = { categories: {}, parks: [] };
let loaded = false;

// The user's UTC offset in hours, as the server's calendar rule reads it.
export function userOffsetHours(date = new Date()) {
  return -date.getTimezoneOffset() / 60;
}

// Whether the park's date is the user's date now; a park far in offset must
// also be between 02:00 and 22:00 of its own day.
export function sameDay(parkOffset, userOffset, now = Date.now()) {
  const local = (offset) => new Date(now + offset * 3600e3);
  const park = local(parkOffset);
  const user = local(Math.trunc(userOffset));
  if (park.toISOString().slice(0, 10) !== user.toISOString().slice(0, 10)) return false;
  if (Math.abs(parkOffset - Math.trunc(userOffset)) > 1) {
    const hour = park.getUTCHours();
    return hour >= 2 && hour < 22;
  }
  return true;
}

function parkClock(park) {
  const offset = Number(park.tz) || 0;
  const local = new Date(Date.now() + offset * 3600e3);
  return `${String(local.getUTCHours()).padStart(2, '0')}:${String(local.getUTCMinutes()).padStart(2, '0')}`;
}

function categoryLabel(key) {
  const c = catalog.categories && catalog.categories[key];
  if (!c) return key || '其他';
  return `${c.icon ? `${c.icon} ` : ''}${c.label || key}`;
}

function renderCategories() {
  const select = $('parks-category');
  const chosen = select.value;
  select.replaceChildren(h('option', { value: '' }, `全部（${catalog.parks.length}）`));
  for (const key of Object.keys(catalog.categories || {})) {
    const count = catalog.parks.filter((p) => p.category === key).length;
    select.append(h('option', { value: key }, `${categoryLabel(key)}（${count}）`));
  }
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

function renderParks() {
  const list = $('parks-list');
  const category = $('parks-category').value;
  const user = userOffsetHours();
  const parks = catalog.parks.filter((p) => !category || p.category === category);
  list.replaceChildren();
  if (!parks.length) {
    list.append(h('li', { class: 'muted' }, loaded ? '這個分類沒有樂園。' : '載入中…'));
    return;
  }
  for (const park of parks) {
    const open = sameDay(Number(park.tz) || 0, user);
    const teleport = h('button', { type: 'button', class: 'btn btn-small', disabled: !open }, '傳送');
    const walk = h('button', { type: 'button', class: 'btn btn-small btn-primary', disabled: !open || !park.has_walk_route }, '園內散步');
    if (!park.has_walk_route) walk.title = '此樂園的步行路網尚未驗證';
    teleport.addEventListener('click', () => teleportToPark(park, teleport));
    walk.addEventListener('click', () => walkPark(park, walk));
    list.append(h('li', { class: 'park-item', dataset: { id: park.id, sameDay: String(open) } },
      h('div', { class: 'park-title' },
        h('span', { class: 'park-name' }, `${park.flag ? `${park.flag} ` : ''}${park.name}`),
        h('span', { class: `park-day ${open ? 'is-open' : 'is-closed'}` }, open ? '同一天' : '日期不同')),
      h('div', { class: 'muted small' }, [park.name_en, park.country, `當地 ${parkClock(park)}`].filter(Boolean).join(' · ')),
      h('div', { class: 'btn-row' }, teleport, walk)));
  }
}

async function load() {
  try {
    const data = await get('/api/theme-parks');
    catalog = { categories: data.categories || {}, parks: Array.isArray(data.parks) ? data.parks : [] };
    loaded = true;
    renderCategories();
    renderParks();
  } catch (err) {
    msg.error(err);
  }
}

async function teleportToPark(park, button) {
  const target = { lat: Number(park.lat), lng: Number(park.lng) };
  const meters = distanceFromCurrent(target);
  if (!(await confirmJump(meters))) {
    msg.info('已取消傳送。');
    return;
  }
  const data = await withBusy(button, '傳送中…', () => post('/api/theme-parks/teleport', {
    id: park.id, lat: target.lat, lng: target.lng, name: park.name, user_tz: userOffsetHours(),
  }), msg);
  if (!data) return;
  noteJump(meters);
  mapView?.centerOn(target.lat, target.lng, 16);
  msg.ok(`已傳送到 ${park.name}，GPS 暖機中（約 5 秒）。`);
  bus.emit('teleported', data.location);
  pollNow();
}

async function walkPark(park, button) {
  const speed = Number($('parks-speed').value) || 5;
  // The loop starts somewhere in the park: a phone far away jumps there.
  const meters = distanceFromCurrent({ lat: Number(park.lat), lng: Number(park.lng) });
  if (!(await confirmJump(meters, '開始散步'))) {
    msg.info('已取消園內散步。');
    return;
  }
  const data = await withBusy(button, '產生路線中…', () => post('/api/theme-parks/walk', {
    park_id: park.id, speed, user_tz: userOffsetHours(),
  }), msg);
  if (!data) return;
  noteJump(meters);
  const points = data.points || [];
  mapView?.setPreview(points);
  mapView?.fitPoints(points);
  set({ walkRoute: points, walking: true, simulating: true, joystick: false });
  let length = 0;
  for (let i = 1; i < points.length; i += 1) length += haversine(points[i - 1], points[i]);
  msg.ok(`${data.name}：園內循環 ${data.point_count} 個點，一圈約 ${formatDistance(length)}，${speed.toFixed(1)} m/s（≈ ${kmh(speed)} km/h）。`);
  pollNow();
}

function haversine(a, b) {
  const r = Math.PI / 180;
  const s = Math.sin(((b.lat - a.lat) * r) / 2) ** 2 +
    Math.cos(a.lat * r) * Math.cos(b.lat * r) * Math.sin(((b.lng - a.lng) * r) / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.sqrt(s));
}

export function initParks(view) {
  mapView = view;
  const panel = $('panel-parks');
  panel.append(
    h('div', { class: 'section-head' },
      h('h2', {}, '主題樂園'),
      h('button', { type: 'button', class: 'btn btn-small', id: 'parks-refresh' }, '重新整理')),
    h('p', { class: 'muted small' }, '只能前往與你同一天的樂園；傳送後會自動暖機 GPS，園內散步每次產生新的循環路線。'),
    h('div', { class: 'form-grid parks-controls' },
      h('label', {}, '分類', h('select', { id: 'parks-category' })),
      h('label', {}, '速度', h('select', { id: 'parks-speed' },
        SPEED_PRESETS.map((p) => h('option', { value: String(p.mps), selected: p.id === 'walk' }, `${p.name}（${p.kmh} km/h）`))))),
    h('p', { id: 'parks-msg' }),
    h('ul', { id: 'parks-list', class: 'park-list', 'aria-live': 'polite' }));
  msg = new Message($('parks-msg'));
  $('parks-category').addEventListener('change', renderParks);
  $('parks-refresh').addEventListener('click', load);
  renderParks();
  bus.on('tab:parks', () => (loaded ? renderParks() : load()));
}
