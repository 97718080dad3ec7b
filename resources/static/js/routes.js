// Route workbench: saved routes (save, list, load, rename, delete), GPX import
// by file picker or by dropping a file on the map, and GPX export.

import { ApiError, del, get, post, postForm } from './api.js';
import { formatDistance, routeProgress } from './coords.js';
import { drawnRoute, replaceRoute } from './walk.js';
import { $, formatTime, h, Message, withBusy } from './ui.js';

const MAX_NAME_CHARS = 80;
const MAX_UPLOAD_BYTES = 8 * 1024 * 1024;
const msg = {};
let routes = [];
let loadedId = null; // id of the saved route last loaded into the editor
let armedDelete = null; // id whose delete button asks for confirmation

function routeLength(points) {
  let total = 0;
  for (let i = 1; i < points.length; i += 1) total += routeProgress([points[i - 1], points[i]], points[i]).total;
  return total;
}

function validPoints(route) {
  return Array.isArray(route.points)
    ? route.points.map((p) => ({ lat: Number(p?.lat), lng: Number(p?.lng) }))
      .filter((p) => Number.isFinite(p.lat) && Number.isFinite(p.lng))
    : [];
}

function displayName(route) {
  return typeof route.name === 'string' && route.name ? route.name : '（未命名）';
}

function summary(route) {
  const points = validPoints(route);
  const parts = [`${points.length} 點`, formatDistance(routeLength(points))];
  if (Number.isFinite(Number(route.speed))) parts.push(`${Number(route.speed).toFixed(1)} m/s`);
  if (route.loop === true) parts.push('循環');
  if (Number.isFinite(Number(route.ts))) parts.push(formatTime(new Date(Number(route.ts) * 1000).toISOString()));
  return parts.join(' · ');
}

function renderList() {
  const list = $('saved-routes');
  list.replaceChildren(...routes.map((route) => routeItem(route)));
  if (!routes.length) list.append(h('li', { class: 'empty' }, '還沒有已存路線。畫好路線或匯入 GPX 後按「儲存目前路線」。'));
  const overwrite = $('route-overwrite');
  const loaded = routes.find((r) => r.id === loadedId);
  overwrite.hidden = !loaded;
  if (loaded) overwrite.textContent = `覆寫「${displayName(loaded)}」`;
}

function routeItem(route) {
  const name = displayName(route);
  const id = route.id;
  const item = h('li', { class: 'saved-route', dataset: { id: String(id) } });
  const title = h('button', {
    type: 'button', class: 'place-btn', title: `載入 ${name}`,
    onclick: () => loadRoute(route),
  }, h('span', { class: 'title' }, name), h('span', { class: 'sub' }, summary(route)));
  const actions = h('div', { class: 'saved-route-actions' },
    h('button', {
      type: 'button', class: 'btn btn-small', 'aria-label': `重新命名 ${name}`, title: '重新命名',
      onclick: () => startRename(item, route),
    }, '改名'),
    h('button', {
      type: 'button', class: 'btn btn-small', 'aria-label': `匯出 GPX ${name}`, title: '匯出 GPX',
      onclick: () => exportGpx(route),
    }, 'GPX'),
    h('button', {
      type: 'button', class: 'btn btn-small btn-icon btn-danger', 'aria-label': `刪除路線 ${name}`, title: '刪除',
      onclick: (e) => removeRoute(route, e.currentTarget),
    }, armedDelete === id ? '確定？' : '✕'));
  item.append(title, actions);
  return item;
}

export async function loadRoutes() {
  try {
    const data = await get('/api/routes');
    routes = Array.isArray(data.routes) ? data.routes.filter((r) => r && typeof r === 'object') : [];
  } catch (err) {
    routes = [];
    msg.routes.error(err);
  }
  renderList();
}

function loadRoute(route) {
  const points = validPoints(route);
  if (points.length < 2) {
    msg.routes.error(`「${displayName(route)}」沒有可用的路徑點。`);
    return;
  }
  replaceRoute(points, { speed: Number(route.speed), loop: route.loop === true });
  loadedId = route.id;
  $('route-name').value = typeof route.name === 'string' ? route.name : '';
  renderList();
  msg.routes.ok(`已載入「${displayName(route)}」：${points.length} 個路徑點。按上方「開始」即可行走。`);
}

async function save(button, id) {
  msg.routes.clear();
  const { points, speed, loop } = drawnRoute();
  if (points.length < 2) {
    msg.routes.error('至少需要 2 個路徑點才能儲存。請先在地圖上畫路線或匯入 GPX。');
    return;
  }
  if (speed === null) {
    msg.routes.error('速度必須介於 0.3 到 30 m/s。');
    return;
  }
  const name = $('route-name').value.trim();
  const body = { name, points, speed, loop };
  if (id !== undefined) body.id = id;
  const data = await withBusy(button, '儲存中…', () => post('/api/routes', body), msg.routes);
  if (!data) return;
  routes = Array.isArray(data.routes) ? data.routes : routes;
  loadedId = data.id;
  armedDelete = null;
  renderList();
  const saved = routes.find((r) => r.id === data.id);
  msg.routes.ok(`已儲存「${saved ? displayName(saved) : name}」（${points.length} 個路徑點）。`);
}

function startRename(item, route) {
  const input = h('input', { value: typeof route.name === 'string' ? route.name : '', maxlength: String(MAX_NAME_CHARS), 'aria-label': '新的路線名稱' });
  const form = h('form', { class: 'inline-form rename-form' }, input,
    h('button', { type: 'submit', class: 'btn btn-small btn-primary' }, '確定'),
    h('button', { type: 'button', class: 'btn btn-small', onclick: renderList }, '取消'));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    await rename(route, input.value.trim(), form.querySelector('[type="submit"]'));
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      renderList();
    }
  });
  item.replaceChildren(form);
  input.focus();
  input.select();
}

async function rename(route, name, button) {
  if (!name) {
    msg.routes.error('請輸入路線名稱。');
    return;
  }
  const body = { id: route.id, name, points: validPoints(route), speed: Number(route.speed), loop: route.loop === true };
  const data = await withBusy(button, '儲存中…', () => post('/api/routes', body), msg.routes);
  if (!data) return;
  routes = Array.isArray(data.routes) ? data.routes : routes;
  renderList();
  msg.routes.ok(`已重新命名為「${name}」。`);
}

async function removeRoute(route, button) {
  // The first click arms the button, the second deletes.
  if (armedDelete !== route.id) {
    armedDelete = route.id;
    renderList();
    $('saved-routes').querySelector(`li[data-id="${CSS.escape(String(route.id))}"] .btn-danger`)?.focus();
    return;
  }
  armedDelete = null;
  const data = await withBusy(button, '', () => del(`/api/routes/${encodeURIComponent(String(route.id))}`), msg.routes);
  if (data) {
    routes = Array.isArray(data.routes) ? data.routes : routes;
    if (loadedId === route.id) loadedId = null;
    msg.routes.ok(`已刪除「${displayName(route)}」。`);
  }
  renderList();
}

// GPX import: the server reads the file; the points become the drawn route.

async function importFile(file) {
  msg.routes.clear();
  if (!file) return;
  if (!/\.gpx$/i.test(file.name)) {
    msg.routes.error('僅支援 .gpx 檔案');
    return;
  }
  if (file.size > MAX_UPLOAD_BYTES) {
    msg.routes.error('GPX 檔案太大（上限 8 MB）。');
    return;
  }
  const form = new FormData();
  form.append('file', file, file.name);
  const data = await withBusy($('gpx-import'), '匯入中…', () => upload(form), msg.routes);
  if (!data) return;
  replaceRoute(data.points);
  loadedId = null;
  $('route-name').value = file.name.replace(/\.gpx$/i, '').slice(0, MAX_NAME_CHARS);
  renderList();
  const single = data.points.length < 2 ? '只有 1 個座標點，至少需要 2 個才能行走。' : '可在地圖上檢查後按「開始」，或按「儲存目前路線」保留。';
  msg.routes.ok(`已匯入 ${file.name}：${data.count} 個座標點。${single}`);
}

async function upload(form) {
  const data = await postForm('/api/gpx/import', form, { tooLarge: 'GPX 檔案太大（上限 8 MB）。' });
  if (!Array.isArray(data.points)) throw new ApiError('本機服務回應異常（HTTP 200）。', 200, data);
  return data;
}

function initDrop() {
  const area = document.querySelector('.map-area');
  const overlay = h('div', { class: 'drop-overlay', hidden: true, 'aria-hidden': 'true' }, '放開以匯入 GPX 路線');
  area.append(overlay);
  let depth = 0;
  const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
  area.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth += 1;
    overlay.hidden = false;
  });
  area.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  area.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) overlay.hidden = true;
  });
  area.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    overlay.hidden = true;
    const files = [...e.dataTransfer.files];
    // The result shows in the route panel.
    $('tab-walk').click();
    if (files.length !== 1) {
      msg.routes.error('一次只能匯入一個 GPX 檔案。');
      return;
    }
    importFile(files[0]);
  });
}

// GPX export of a saved route, written here: the file is the route as saved.

function xmlEscape(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' }[c]))
    // Characters XML 1.0 cannot hold at all.
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '');
}

export function routeToGpx(route) {
  const name = xmlEscape(displayName(route));
  const points = validPoints(route).map((p) => `      <trkpt lat="${p.lat}" lon="${p.lng}"/>`);
  return ['<?xml version="1.0" encoding="UTF-8"?>',
    '<gpx version="1.1" creator="Tarvolo" xmlns="http://www.topografix.com/GPX/1/1">',
    `  <metadata><name>${name}</name></metadata>`,
    `  <trk>`,
    `    <name>${name}</name>`,
    '    <trkseg>',
    ...points,
    '    </trkseg>',
    '  </trk>',
    '</gpx>',
    ''].join('\n');
}

export function gpxFileName(route) {
  // Characters no desktop file system takes in a name.
  const base = displayName(route).replace(/[\\/:*?"<>|\u0000-\u001F]/g, '_').replace(/^[.\s]+|[.\s]+$/g, '');
  return `${base || 'route'}.gpx`;
}

function exportGpx(route) {
  const blob = new Blob([routeToGpx(route)], { type: 'application/gpx+xml' });
  const url = URL.createObjectURL(blob);
  const link = h('a', { href: url, download: gpxFileName(route) });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  msg.routes.ok(`已匯出 ${gpxFileName(route)}。`);
}

export function initRoutes() {
  msg.routes = new Message($('routes-msg'));
  const root = $('route-workbench');
  const picker = h('input', { type: 'file', id: 'gpx-file', accept: '.gpx,application/gpx+xml', hidden: true });
  picker.addEventListener('change', () => {
    const [file] = picker.files;
    picker.value = '';
    importFile(file);
  });
  const form = h('form', { class: 'inline-form', id: 'route-save-form', autocomplete: 'off' },
    h('label', { class: 'visually-hidden', for: 'route-name' }, '路線名稱'),
    h('input', { id: 'route-name', maxlength: String(MAX_NAME_CHARS), placeholder: '路線名稱' }),
    h('button', { type: 'submit', class: 'btn btn-small btn-primary', id: 'route-save' }, '儲存目前路線'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    save($('route-save'));
  });
  root.append(
    h('div', { class: 'section-head' }, h('h3', {}, '已存路線'),
      h('button', { type: 'button', class: 'btn btn-small', id: 'gpx-import', onclick: () => picker.click() }, '匯入 GPX')),
    picker, form,
    h('div', { class: 'btn-row' },
      h('button', { type: 'button', class: 'btn btn-small', id: 'route-overwrite', hidden: true,
        onclick: (e) => save(e.currentTarget, loadedId) })),
    h('p', { class: 'muted small' }, '也可以把 .gpx 檔案直接拖到地圖上匯入。'),
    h('ul', { id: 'saved-routes', class: 'place-list' }));
  // The message line was created before the list; keep it under the form.
  form.after($('routes-msg'));
  initDrop();
  loadRoutes();
}
