// City-walk panel: the cities by category with their local clock, a one-click
// walk through a city, and event routes previewed on the map before walking.

import { get, post } from './api.js';
import { formatDistance } from './coords.js';
import { distanceFromCurrent, noteJump, planWalkStart } from './jump_guard.js';
import { pollNow } from './location.js';
import { bus, set, state, walkLimits } from './state.js';
import { $, h, kmh, Message, withBusy } from './ui.js';

const CLOCK_REFRESH_MS = 30000;
const msg = {};
let mapView = null;
let routeLine = null;    // the city walk being walked
let previewLine = null;  // the event route on offer
let eventRoute = null;   // {points, speed, loop, name}
let speeds = [];
let eventPresets = [];
let loaded = false;
let clockTimer = null;

const two = (n) => String(n).padStart(2, '0');

function showLine(line, points, className) {
  const latlngs = points.map((p) => [p.lat, p.lng]);
  if (!line) return L.polyline(latlngs, { className, weight: 4, interactive: false }).addTo(mapView.map);
  line.setLatLngs(latlngs);
  return line;
}

function clearRouteLine() {
  routeLine?.setLatLngs([]);
}

function clearPreview() {
  previewLine?.setLatLngs([]);
  eventRoute = null;
  $('event-walk').disabled = true;
  $('event-clear').disabled = true;
  $('event-summary').hidden = true;
}

function chosenSpeed() {
  const v = Number($('citywalk-speed').value);
  return Number.isFinite(v) && v > 0 ? v : 5;
}

function cityRow(key, city, today) {
  const dateNote = city.localDate !== today ? ` · ${city.localDate.slice(5).replace('-', '/')}` : '';
  const clock = `當地 ${two(city.localHour)}:${two(city.localMinute)}${dateNote}`;
  const title = city.label ? `${city.name} · ${city.label}` : city.name;
  return h('li', {},
    h('button', {
      type: 'button', class: 'place-btn citywalk-city', dataset: { city: key },
      'aria-label': `開始${city.name}散步（${clock}，${city.hotspotCount} 個景點）`,
      onclick: (e) => startCityWalk(key, city, e.currentTarget),
    }, h('span', { class: 'title' }, title), h('span', { class: 'sub' }, `${clock} · ${city.hotspotCount} 個景點`)));
}

function renderCities(data) {
  const groups = $('citywalk-groups');
  const cities = Object.entries(data.cities || {});
  const now = new Date();
  const today = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const cityKinds = (data.categories || []).filter((c) => c.kind === 'city');
  const known = new Set((data.categories || []).map((c) => c.id));
  const sections = cityKinds.map((c) => ({
    id: c.id, heading: `${c.icon} ${c.label}`, items: cities.filter(([, city]) => city.category === c.id),
  }));
  sections.push({ id: 'other', heading: '📍 其他', items: cities.filter(([, city]) => !known.has(city.category)) });
  const shown = sections.filter((s) => s.items.length);
  if (!shown.length) {
    groups.replaceChildren(h('p', { class: 'muted small' }, '目前沒有可用的散步城市。'));
    return;
  }
  groups.replaceChildren(...shown.map((s) => h('section', { class: 'citywalk-group', dataset: { category: s.id } },
    h('h3', {}, `${s.heading}（${s.items.length}）`),
    h('ul', { class: 'place-list' }, s.items.map(([key, city]) => cityRow(key, city, today))))));

  const select = $('event-city');
  const before = select.value;
  select.replaceChildren(...cities.map(([key, city]) => h('option', { value: key }, city.name)));
  if (before && cities.some(([key]) => key === before)) select.value = before;
}

async function loadCities() {
  try {
    renderCities(await get('/api/citywalk/available'));
  } catch (err) {
    msg.city.error(err);
  }
}

async function loadPresets() {
  try {
    const [speedData, eventData] = await Promise.all([get('/api/speed-presets'), get('/api/event-route/presets')]);
    speeds = speedData.presets || [];
    eventPresets = eventData.presets || [];
  } catch (err) {
    msg.city.error(err);
    return;
  }
  $('citywalk-speed').replaceChildren(...speeds.map((p) =>
    h('option', { value: String(p.speed) }, `${p.icon} ${p.name}（${Number(p.speed).toFixed(1)} m/s）`)));
  $('event-preset').replaceChildren(...eventPresets.map((p, i) => h('option', { value: String(i) }, p.label)));
}

async function startCityWalk(key, city, button) {
  msg.city.clear();
  const speed = chosenSpeed();
  let data;
  try {
    data = await withBusy(button, '出發中…', () => post('/api/citywalk/start', { city: key, speed }));
  } catch (err) {
    msg.city.error(err);
    return;
  }
  const points = data.points || [];
  noteJump(points.length ? distanceFromCurrent(points[0]) : null);
  clearPreview();
  routeLine = showLine(routeLine, points, 'citywalk-route');
  mapView.fitPoints(points);
  set({ walkRoute: points, walking: Boolean(data.success), simulating: true, joystick: false });
  const distance = formatDistance(Number(data.total_distance_m) || 0);
  if (data.success) {
    msg.city.ok(`開始${data.city}散步：${data.zone}。全長約 ${distance}，${data.point_count} 個路徑點，${speed.toFixed(1)} m/s（≈ ${kmh(speed)} km/h），循環行走。`);
  } else {
    msg.city.error(`已傳送到${data.city}的起點，但無法開始行走，請確認裝置連線後再試。`);
  }
  pollNow();
}

async function generateEventRoute(button) {
  msg.event.clear();
  const preset = eventPresets[Number($('event-preset').value)] || { duration_min: 30, speed: walkLimits.default };
  const loop = $('event-loop').checked;
  const body = { city: $('event-city').value, duration_min: preset.duration_min, speed: preset.speed, loop };
  const data = await withBusy(button, '產生中…', () => post('/api/event-route/generate', body), msg.event);
  if (!data) return;
  const points = data.points || [];
  eventRoute = { points, speed: Number(data.speed) || 5, loop: Boolean(data.loop), name: data.name };
  previewLine = showLine(previewLine, points, 'event-preview');
  mapView.fitPoints(points);
  const names = (data.hotspot_names || []).join(' → ');
  const summary = $('event-summary');
  summary.textContent = `${data.name}：約 ${formatDistance(Number(data.total_distance_m) || 0)}，預估 ${data.duration_est_min} 分鐘${data.loop ? '，繞回起點' : ''}。${names ? `經過 ${names}。` : ''}`;
  summary.hidden = false;
  $('event-walk').disabled = points.length < 2;
  $('event-clear').disabled = false;
  msg.event.info(points.length < 2 ? '這座城市的景點不足以組成路線。' : '路線已顯示在地圖上（虛線），確認後按「走這條路線」。');
}

async function walkEventRoute(button) {
  if (!eventRoute) return;
  const { speed, loop, name } = eventRoute;
  let points = eventRoute.points.map((p) => ({ lat: p.lat, lng: p.lng }));
  const meters = distanceFromCurrent(points[0]);
  const plan = await planWalkStart(points[0], { loop, speedMps: speed });
  if (!plan) {
    msg.event.info('已取消出發。');
    return;
  }
  if (plan === 'approach') points = [{ lat: state.location.lat, lng: state.location.lng }, ...points];
  const data = await withBusy(button, '出發中…', () => post('/api/walk/start', { points, speed, loop }), msg.event);
  if (!data) return;
  if (plan === 'direct') noteJump(meters);
  clearRouteLine();
  routeLine = showLine(routeLine, points, 'citywalk-route');
  previewLine?.setLatLngs([]);
  $('event-walk').disabled = true;
  set({ walkRoute: points, walking: true, simulating: true, joystick: false });
  msg.event.ok(`開始「${name}」：${points.length} 個路徑點，${speed.toFixed(1)} m/s${loop ? '，循環' : ''}。`);
  pollNow();
}

function panelVisible() {
  return !$('panel-citywalk').hidden;
}

async function onOpen() {
  if (!loaded) {
    loaded = true;
    await loadPresets();
  }
  await loadCities();
  clearInterval(clockTimer);
  clockTimer = setInterval(() => {
    if (panelVisible()) loadCities();
    else clearInterval(clockTimer);
  }, CLOCK_REFRESH_MS);
}

export function initCityWalk(view) {
  mapView = view;
  msg.city = new Message($('citywalk-msg'));
  msg.event = new Message($('event-msg'));
  $('event-generate').addEventListener('click', (e) => generateEventRoute(e.currentTarget));
  $('event-walk').addEventListener('click', (e) => walkEventRoute(e.currentTarget));
  $('event-clear').addEventListener('click', () => {
    clearPreview();
    msg.event.clear();
  });
  bus.on('tab:citywalk', onOpen);
  bus.on('change:walking', (walking) => { if (!walking) clearRouteLine(); });
}
