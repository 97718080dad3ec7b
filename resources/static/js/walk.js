// Walk panel: drawing a route on the map, pasting a coordinate list, speed,
// loop, the walk controls and the progress along the route.

import { post } from './api.js';
import {
  customWalkLength, dedupeAdjacent, formatCoord, formatDistance, parseCoordList, routeProgress,
} from './coords.js';
import { distanceFromCurrent, distanceText, noteJump, planWalkStart } from './jump_guard.js';
import { readClipboard, pollNow } from './location.js';
import { bus, set, SPEED_PRESETS, state, walkFailing, walkLimits } from './state.js';
import { $, h, kmh, Message, withBusy } from './ui.js';

const msg = {};
const DRAFT_KEY = 'tarvolo.walkDraft';
let mapView = null;
let route = [];             // points being drawn
let speed = NaN;             // m/s; the default preset once /api/env has answered
let failureShown = '';      // the walk failure the panel message shows

function setMapMode(mode) {
  set({ mapMode: mode });
  const drawing = mode === 'draw';
  $('draw-toggle').setAttribute('aria-pressed', String(drawing));
  $('draw-toggle').textContent = drawing ? '完成畫線' : '在地圖上畫路線';
  const badge = $('map-mode-badge');
  badge.textContent = drawing ? '點擊地圖：加入路徑點' : '點擊地圖：傳送';
  badge.classList.toggle('is-draw', drawing);
}

// Beyond this many points (an imported track) the route is shown as a line
// only: thousands of draggable markers and list rows would stall the page.
const MAX_EDITABLE_POINTS = 300;

function renderRoute() {
  const list = $('route-points');
  const editable = route.length <= MAX_EDITABLE_POINTS;
  const shown = editable ? route : route.slice(0, 3);
  list.replaceChildren(...shown.map((p, i) => h('li', {},
    h('span', { class: 'mono' }, formatCoord(p.lat, p.lng, 5)),
    h('button', {
      type: 'button', class: 'btn btn-small btn-icon', 'aria-label': `刪除路徑點 ${i + 1}`, title: '刪除',
      onclick: () => removePoint(i),
    }, '✕'))));
  if (!route.length) list.append(h('li', { class: 'muted' }, '尚未加入路徑點'));
  if (!editable) list.append(h('li', { class: 'muted' }, `…另有 ${route.length - shown.length} 個路徑點（點數太多，地圖上只顯示路線）`));
  mapView.setRoute(editable ? route : [], {
    editable: true,
    onMove: (i, p) => { route[i] = p; renderRoute(); },
    onDelete: removePoint,
  });
  if (!editable) mapView.routeLine.setLatLngs(route.map((p) => [p.lat, p.lng]));
  saveDraft();
  const total = route.reduce((sum, p, i) => (i ? sum + distance(route[i - 1], p) : 0), 0);
  $('draw-hint').textContent = route.length >= 2
    ? `${route.length} 個路徑點，全長約 ${formatDistance(total)}。拖曳地圖上的點可移動，右鍵或點選後可刪除。`
    : '按「在地圖上畫路線」後點地圖加入路徑點；拖曳可移動，右鍵或點選後可刪除。';
}

// The drawn route, the pasted list, loops, loop flag and speed survive a reload.
function saveDraft() {
  try {
    localStorage.setItem(DRAFT_KEY, JSON.stringify({
      route, speed: $('speed-input').value, loop: $('walk-loop').checked,
      text: $('custom-text').value, loops: $('custom-loops').value,
    }));
  } catch {
    // storage full or disabled: the draft is only a convenience
  }
}

function restoreDraft() {
  let draft = null;
  try {
    draft = JSON.parse(localStorage.getItem(DRAFT_KEY));
  } catch {
    draft = null;
  }
  if (!draft || typeof draft !== 'object') return;
  if (Array.isArray(draft.route)) {
    route = draft.route.map((p) => ({ lat: Number(p.lat), lng: Number(p.lng) }))
      .filter((p) => Number.isFinite(p.lat) && Number.isFinite(p.lng));
  }
  const v = Number(draft.speed);
  if (Number.isFinite(v) && v >= walkLimits.min && v <= walkLimits.max) {
    speed = v;
    $('speed-input').value = String(draft.speed);
  }
  $('walk-loop').checked = Boolean(draft.loop);
  if (typeof draft.text === 'string') $('custom-text').value = draft.text;
  if (draft.loops) $('custom-loops').value = String(draft.loops);
}

function distance(a, b) {
  return routeProgress([a, b], b).total;
}

function removePoint(i) {
  route.splice(i, 1);
  renderRoute();
}

function renderSpeed() {
  for (const button of $('speed-presets').children) {
    button.setAttribute('aria-checked', String(Number(button.dataset.mps) === speed));
    button.tabIndex = Number(button.dataset.mps) === speed ? 0 : -1;
  }
  if (!SPEED_PRESETS.some((p) => p.mps === speed)) $('speed-presets').children[0].tabIndex = 0;
  $('speed-kmh').textContent = `≈ ${kmh(speed)} km/h`;
  saveDraft();
}

// The speed field in m/s, or null after showing why it is not usable in `box`.
function readSpeed(box) {
  const value = Number($('speed-input').value);
  if (!Number.isFinite(value) || value < walkLimits.min || value > walkLimits.max) {
    box.error(`速度必須介於 ${walkLimits.min} 到 ${walkLimits.max} m/s。`);
    return null;
  }
  return value;
}

function chooseSpeed(mps, apply) {
  speed = mps;
  $('speed-input').value = mps.toFixed(1);
  renderSpeed();
  if (apply && state.walking) changeSpeed($('walk-speed'));
}

async function startWalk(button) {
  msg.walk.clear();
  if (route.length < 2) {
    msg.walk.error('至少需要 2 個路徑點。請在地圖上點選，或在下方貼上座標清單。');
    return;
  }
  const chosen = readSpeed(msg.walk);
  if (chosen === null) return;
  const loop = $('walk-loop').checked;
  let points = route.map((p) => ({ lat: p.lat, lng: p.lng }));
  const meters = distanceFromCurrent(points[0]);
  const plan = await planWalkStart(points[0], { loop, speedMps: chosen });
  if (!plan) {
    msg.walk.info('已取消開始路線。');
    return;
  }
  if (plan === 'approach') points = [{ lat: state.location.lat, lng: state.location.lng }, ...points];
  const data = await withBusy(button, '啟動中…', () => post('/api/walk/start', { points, speed: chosen, loop }), msg.walk);
  if (!data) return;
  if (plan === 'direct') noteJump(meters);
  setMapMode('teleport');
  set({ walkRoute: points, walking: true, simulating: true, joystick: false, walk: null });
  msg.walk.ok(`開始行走：${points.length} 個路徑點，${chosen.toFixed(1)} m/s（≈ ${kmh(chosen)} km/h）${loop ? '，循環' : ''}。${startNote(plan, meters)}`);
  pollNow();
}

function startNote(plan, meters) {
  if (meters === null) return '';
  return plan === 'approach' ? `先從目前位置走到起點（${formatDistance(meters)}）。` : `起點${distanceText(meters)}。`;
}

async function pauseOrResume(button) {
  const paused = state.walk && state.walk.is_paused;
  const path = paused ? '/api/walk/resume' : '/api/walk/pause';
  const data = await withBusy(button, paused ? '繼續中…' : '暫停中…', () => post(path), msg.walk);
  if (data) msg.walk.ok(paused ? '已繼續行走。' : '已暫停行走，手機停在目前位置。');
  await pollNow();
}

async function reverse(button) {
  const data = await withBusy(button, '切換中…', () => post('/api/walk/toggle_reverse'), msg.walk);
  if (data) msg.walk.ok(data.is_reversed ? '方向：反向（往起點走）。' : '方向：正向。');
  await pollNow();
}

async function changeSpeed(button) {
  const chosen = readSpeed(msg.walk);
  if (chosen === null) return;
  const data = await withBusy(button, '更新中…', () => post('/api/walk/speed', { speed: chosen }), msg.walk);
  if (data) msg.walk.ok(`速度已更新為 ${Number(data.speed).toFixed(1)} m/s（≈ ${kmh(Number(data.speed))} km/h）。`);
  await pollNow();
}

async function stopWalk(button) {
  const data = await withBusy(button, '停止中…', () => post('/api/walk/stop'), msg.walk);
  if (data) {
    set({ walking: false });
    msg.walk.ok('已停止行走，位置停在目前的地點。');
  }
  await pollNow();
}

function renderWalk() {
  const walking = state.walking;
  const walk = state.walk;
  for (const id of ['walk-pause', 'walk-reverse', 'walk-speed', 'walk-stop']) $(id).disabled = !walking;
  $('walk-start').textContent = walking ? '重新開始' : '開始';
  $('walk-pause').textContent = walking && walk && walk.is_paused ? '繼續' : '暫停';
  const failing = walkFailing();
  let text = '未在行走';
  if (walking && walk) {
    text = `${walk.is_paused ? '已暫停' : '行走中'} · ${walk.is_reversed ? '反向' : '正向'} · ${Number(walk.speed).toFixed(1)} m/s`;
    if (failing) text += ` · 定位連續 ${Number(walk.write_failures)} 次沒有寫入手機`;
  } else if (walking) {
    text = '行走中';
  } else if (failing && walk.stop_reason) {
    text = '已停止：定位沒有寫入手機';
  }
  $('walk-state').textContent = text;
  $('walk-status').dataset.state = failing ? 'error' : walking ? (walk && walk.is_paused ? 'paused' : 'walking') : 'idle';
  showWalkFailure(walking, walk, failing);

  const points = state.walkRoute;
  if (points && points.length >= 2) {
    const pos = walking && walk ? { lat: Number(walk.current_lat), lng: Number(walk.current_lng) } : state.location;
    const p = routeProgress(points, pos);
    const pct = Math.round(p.fraction * 100);
    $('walk-progress-fill').style.width = `${pct}%`;
    $('walk-progress').setAttribute('aria-valuenow', String(pct));
    $('walk-progress-text').textContent = `${formatDistance(p.along)} / ${formatDistance(p.total)}（${pct}%）`;
    mapView.setWalked(walking ? [...points.slice(0, p.segment), pos] : []);
  } else {
    $('walk-progress-fill').style.width = '0%';
    $('walk-progress').setAttribute('aria-valuenow', '0');
    $('walk-progress-text').textContent = '';
    mapView.setWalked([]);
  }
}

// Failed writes are told in the walk panel; the message goes once the writes
// get through again (a stop reason stays until the next action).
function showWalkFailure(walking, walk, failing) {
  let text = '';
  if (failing && walk.stop_reason) text = walk.stop_reason;
  else if (failing && walking) text = `${walk.write_error || '定位沒有寫入手機。'}（連續 ${Number(walk.write_failures)} 次）`;
  if (text === failureShown) return;
  if (text) msg.walk.error(text);
  else if (failureShown && msg.walk.el.textContent === failureShown) msg.walk.clear();
  failureShown = text;
}

// Custom walk: the pasted list, previewed with the server's own rules.

function customPoints() {
  return dedupeAdjacent(parseCoordList($('custom-text').value));
}

function customLoops() {
  const n = Math.trunc(Number($('custom-loops').value));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

function renderCustomPreview() {
  const raw = parseCoordList($('custom-text').value);
  const points = dedupeAdjacent(raw);
  const loops = customLoops();
  let text = '尚未解析到座標';
  if (raw.length) {
    text = `解析到 ${points.length} 個座標`;
    if (raw.length !== points.length) text += `（已去除 ${raw.length - points.length} 個相鄰重複）`;
    if (points.length >= 2) text += `，${loops} 圈共 ${customWalkLength(points.length, loops)} 個路徑點`;
  }
  $('custom-preview').textContent = text;
  mapView.setPreview(points);
  saveDraft();
}

// A pasted list that lies outside the map's view is brought into it.
let fitTimer = null;
function fitPreviewSoon() {
  clearTimeout(fitTimer);
  fitTimer = setTimeout(() => {
    const points = customPoints();
    if (points.length && !mapView.showsAll(points)) mapView.fitPoints(points);
  }, 300);
}

async function customPaste(button) {
  const text = await readClipboard(msg.custom, button);
  if (text === null) return;
  $('custom-text').value = text;
  renderCustomPreview();
  fitPreviewSoon();
  const n = customPoints().length;
  if (n) msg.custom.info(`已貼上，解析到 ${n} 個座標。`);
  else msg.custom.error('剪貼簿內容沒有可用的座標（需要「緯度, 經度」格式）。');
}

function customToRoute() {
  const points = customPoints();
  if (!points.length) {
    msg.custom.error('沒有可用的座標。每組請寫成「緯度, 經度」，例如 25.0330, 121.5654。');
    return;
  }
  route = points;
  renderRoute();
  mapView.setPreview([]);
  mapView.fitPoints(route);
  msg.custom.ok(`已把 ${points.length} 個座標放到上方的路線，可在地圖上調整。`);
}

async function customStart(button) {
  msg.custom.clear();
  const points = customPoints();
  if (points.length < 2) {
    msg.custom.error(`至少需要 2 個座標，目前解析到 ${points.length} 個。`);
    return;
  }
  const chosen = readSpeed(msg.custom);
  if (chosen === null) return;
  const loops = customLoops();
  const meters = distanceFromCurrent(points[0]);
  const plan = await planWalkStart(points[0], { speedMps: chosen });
  if (!plan) {
    msg.custom.info('已取消開始路線。');
    return;
  }
  let text = $('custom-text').value;
  const listed = [...points];
  if (plan === 'approach') {
    points.unshift({ lat: state.location.lat, lng: state.location.lng });
    text = `${state.location.lat.toFixed(7)}, ${state.location.lng.toFixed(7)}\n${text}`;
  }
  try {
    const data = await withBusy(button, '啟動中…', () =>
      post('/api/walk/start_custom', { text, loops, speed: chosen }));
    if (plan === 'direct') noteJump(meters);
    const expanded = [...points];
    for (let i = 1; i < data.loops; i += 1) expanded.push(...points.slice(1));
    // The editable route is the list itself, without the way to its start.
    route = listed;
    renderRoute();
    mapView.setPreview([]);
    setMapMode('teleport');
    set({ walkRoute: expanded, walking: true, simulating: true, joystick: false, walk: null });
    msg.custom.ok(`自訂路線開始：${data.count} 個座標 × ${data.loops} 圈，共 ${data.total_waypoints} 個路徑點，${Number(data.speed).toFixed(1)} m/s。${startNote(plan, meters)}`);
    pollNow();
  } catch (err) {
    if (err.data && err.data.success === false && !err.data.error) {
      msg.custom.error('無法啟動路線，請確認裝置連線。');
    } else {
      msg.custom.error(err);
    }
  }
}

// The drawn route with the walk settings, for the route workbench; speed is
// null when the field holds no usable value.
export function drawnRoute() {
  const v = Number($('speed-input').value);
  const usable = Number.isFinite(v) && v >= walkLimits.min && v <= walkLimits.max;
  return { points: route.map((p) => ({ lat: p.lat, lng: p.lng })), speed: usable ? v : null, loop: $('walk-loop').checked };
}

// Puts a saved or imported route in place of the drawn one.
export function replaceRoute(points, { speed: mps, loop } = {}) {
  route = points.map((p) => ({ lat: Number(p.lat), lng: Number(p.lng) }));
  if (Number.isFinite(mps) && mps >= walkLimits.min && mps <= walkLimits.max) {
    speed = mps;
    $('speed-input').value = String(mps);
    renderSpeed();
  }
  if (typeof loop === 'boolean') $('walk-loop').checked = loop;
  msg.walk.clear();
  renderRoute();
  mapView.setPreview([]);
  mapView.fitPoints(route);
}

export function initWalk(view) {
  mapView = view;
  speed = SPEED_PRESETS[0].mps;
  const field = $('speed-input');
  field.min = String(walkLimits.min);
  field.max = String(walkLimits.max);
  field.value = speed.toFixed(1);
  msg.walk = new Message($('walk-msg'));
  msg.custom = new Message($('custom-msg'));

  const presets = $('speed-presets');
  for (const p of SPEED_PRESETS) {
    presets.append(h('button', {
      type: 'button', class: 'btn', role: 'radio', 'aria-checked': 'false', dataset: { mps: String(p.mps), preset: p.id },
      'aria-label': `${p.name} ${p.kmh} km/h（${p.mps.toFixed(1)} m/s）`,
      onclick: () => chooseSpeed(p.mps, true),
    }, p.name, h('small', {}, `${p.kmh} km/h`)));
  }
  // Arrow keys move between the speed presets (radio group).
  presets.addEventListener('keydown', (e) => {
    const buttons = [...presets.children];
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    let next = null;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (i + 1) % buttons.length;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (i - 1 + buttons.length) % buttons.length;
    if (next === null) return;
    e.preventDefault();
    e.stopPropagation();
    buttons[next].focus();
    chooseSpeed(SPEED_PRESETS[next].mps, false);
  });
  $('speed-input').addEventListener('input', () => {
    const v = Number($('speed-input').value);
    if (Number.isFinite(v)) {
      speed = v;
      renderSpeed();
    }
  });

  $('draw-toggle').addEventListener('click', () => setMapMode(state.mapMode === 'draw' ? 'teleport' : 'draw'));
  $('route-add-current').addEventListener('click', () => {
    route.push({ lat: state.location.lat, lng: state.location.lng });
    renderRoute();
  });
  $('route-clear').addEventListener('click', () => {
    route = [];
    renderRoute();
    msg.walk.clear();
  });
  $('walk-start').addEventListener('click', (e) => startWalk(e.currentTarget));
  $('walk-pause').addEventListener('click', (e) => pauseOrResume(e.currentTarget));
  $('walk-reverse').addEventListener('click', (e) => reverse(e.currentTarget));
  $('walk-speed').addEventListener('click', (e) => changeSpeed(e.currentTarget));
  $('walk-stop').addEventListener('click', (e) => stopWalk(e.currentTarget));
  $('custom-text').addEventListener('input', () => {
    renderCustomPreview();
    fitPreviewSoon();
  });
  $('walk-loop').addEventListener('change', saveDraft);
  $('custom-loops').addEventListener('input', renderCustomPreview);
  $('custom-paste').addEventListener('click', (e) => customPaste(e.currentTarget));
  $('custom-to-route').addEventListener('click', customToRoute);
  $('custom-start').addEventListener('click', (e) => customStart(e.currentTarget));

  bus.on('map:click', (p) => {
    if (state.mapMode !== 'draw') return;
    route.push(p);
    renderRoute();
  });
  bus.on('paste:list', (text) => {
    $('custom-text').value = text;
    renderCustomPreview();
    fitPreviewSoon();
  });
  // A message about a walk that has ended says nothing true any more.
  bus.on('change:walking', (walking) => {
    if (!walking) {
      for (const m of [msg.walk, msg.custom]) if (m.el.dataset.kind !== 'error') m.clear();
    }
    renderWalk();
  });
  bus.on('change:walk', renderWalk);
  bus.on('stopped', () => {
    if (walkFailing()) set({ walk: null });
    renderWalk();
  });
  bus.on('show-route', setMapMode);

  restoreDraft();
  renderRoute();
  renderSpeed();
  renderCustomPreview();
  renderWalk();
}
