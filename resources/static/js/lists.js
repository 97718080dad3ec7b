// Lists panel: favorites, history and the movement log. Clicking an entry
// teleports there.

import { del, download, get, post } from './api.js';
import { formatCoord, formatDistance } from './coords.js';
import { teleportTo } from './location.js';
import { bus, state } from './state.js';
import { $, formatTime, h, Message, withBusy } from './ui.js';

const msg = {};
let mapView = null;

function placeButton(entry, subtitle, report) {
  const title = entry.label || formatCoord(entry.lat, entry.lng, 5);
  return h('button', {
    type: 'button', class: 'place-btn', title: `傳送到 ${title}`,
    onclick: async (e) => {
      const label = entry.teleportLabel ?? entry.label ?? '';
      const ok = await teleportTo({ lat: Number(entry.lat), lng: Number(entry.lng), label }, report, e.currentTarget);
      if (ok) mapView?.centerOn(Number(entry.lat), Number(entry.lng));
    },
  }, h('span', { class: 'title' }, title), h('span', { class: 'sub' }, subtitle));
}

function emptyItem(text) {
  return h('li', { class: 'empty' }, text);
}

export async function loadFavorites() {
  try {
    const data = await get('/api/favorites');
    const list = $('favorites-list');
    const favorites = data.favorites || [];
    list.replaceChildren(...favorites.map((f, i) => h('li', {},
      placeButton(f, formatCoord(f.lat, f.lng, 5), msg.favorites),
      h('button', {
        type: 'button', class: 'btn btn-small btn-icon btn-danger', 'aria-label': `刪除收藏 ${f.label || i + 1}`, title: '刪除',
        onclick: (e) => removeFavorite(i, e.currentTarget),
      }, '✕'))));
    if (!favorites.length) list.append(emptyItem('還沒有收藏。傳送到想去的地方後，在上方輸入名稱並收藏。'));
  } catch (err) {
    msg.favorites.error(err);
  }
}

async function addFavorite(e) {
  e.preventDefault();
  const input = $('favorite-label');
  const { lat, lng } = state.location;
  // Without a name the favorite is its coordinates: the current label may
  // name an activity ("搖桿") rather than the place.
  const label = input.value.trim();
  const data = await withBusy($('favorite-add'), '收藏中…', () => post('/api/favorites', { lat, lng, label }), msg.favorites);
  if (data) {
    input.value = '';
    msg.favorites.ok(`已收藏 ${label || formatCoord(lat, lng, 5)}。`);
  }
  await Promise.all([loadFavorites(), loadMovement()]);
}

async function removeFavorite(index, button) {
  const data = await withBusy(button, '', () => del(`/api/favorites/${index}`), msg.favorites);
  if (data) msg.favorites.ok('已刪除收藏。');
  await loadFavorites();
}

async function exportFavorites(button) {
  const blob = await withBusy(button, '匯出中…', () => download('/api/favorites/export'), msg.favorites);
  if (!blob) return;
  const url = URL.createObjectURL(blob);
  const link = h('a', { href: url, download: 'tarvolo_favorites.json' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  msg.favorites.ok('已匯出收藏（tarvolo_favorites.json）。');
}

// Consecutive joystick steps (newest first) become one row that teleports to
// the newest of them; the stored history keeps every entry.
export const JOYSTICK_LABEL = '搖桿';
export function foldJoystick(entries) {
  const rows = [];
  for (const e of entries) {
    const last = rows[rows.length - 1];
    if (e.label === JOYSTICK_LABEL && last && last.label === JOYSTICK_LABEL) {
      last.count += 1;
      last.first = e.timestamp;
    } else {
      rows.push({ ...e, count: 1, first: e.timestamp });
    }
  }
  return rows.map((r) => (r.count > 1 ? { ...r, label: `${JOYSTICK_LABEL}（${r.count} 筆）`, teleportLabel: JOYSTICK_LABEL } : r));
}

export async function loadHistory() {
  try {
    const data = await get('/api/history');
    const history = foldJoystick([...(data.history || [])].reverse());
    const list = $('history-list');
    list.replaceChildren(...history.map((e) => h('li', {},
      placeButton(e, e.count > 1
        ? `${formatTime(e.first)}–${formatTime(e.timestamp)} · ${e.count} 個位置 · 最後 ${formatCoord(e.lat, e.lng, 5)}`
        : `${formatTime(e.timestamp)} · ${formatCoord(e.lat, e.lng, 5)}`, msg.history))));
    if (!history.length) list.append(emptyItem('最近 24 小時沒有傳送紀錄。'));
  } catch (err) {
    msg.history.error(err);
  }
}

export async function loadMovement() {
  try {
    const data = await get('/api/movement/log');
    const log = [...(data.log || [])].reverse();
    $('movement-summary').textContent = data.entry_count
      ? `最近 ${data.entry_count} 筆（24 小時內共 ${data.total_available} 筆），總距離 ${formatDistance(Number(data.total_distance_m))}`
      : '';
    const list = $('movement-list');
    list.replaceChildren(...log.map((e) => h('li', {},
      placeButton(e, `${formatTime(e.timestamp)} · ${formatCoord(e.lat, e.lng, 5)}`, msg.movement))));
    if (!log.length) list.append(emptyItem('最近 24 小時沒有移動紀錄。'));
  } catch (err) {
    msg.movement.error(err);
  }
}

// Clearing a whole list asks once more on the button itself.
async function clearList(path, button, report, reload, doneText) {
  if (button.dataset.armed !== 'true') {
    button.dataset.armed = 'true';
    const label = button.textContent;
    button.textContent = '確定清除？';
    button.classList.add('btn-danger');
    setTimeout(() => {
      if (button.dataset.armed !== 'true') return;
      button.dataset.armed = 'false';
      button.textContent = label;
      button.classList.remove('btn-danger');
    }, 4000);
    return;
  }
  button.dataset.armed = 'false';
  button.textContent = '清除';
  button.classList.remove('btn-danger');
  const data = await withBusy(button, '清除中…', () => del(path), report);
  if (data) report.ok(doneText);
  await reload();
}

export function initLists(view) {
  mapView = view;
  msg.favorites = new Message($('favorites-msg'));
  msg.history = new Message($('history-msg'));
  msg.movement = new Message($('movement-msg'));
  $('favorite-form').addEventListener('submit', addFavorite);
  $('favorites-export').addEventListener('click', (e) => exportFavorites(e.currentTarget));
  $('history-clear').addEventListener('click', (e) =>
    clearList('/api/history', e.currentTarget, msg.history, loadHistory, '已清除歷史紀錄。'));
  $('movement-clear').addEventListener('click', (e) =>
    clearList('/api/movement/clear', e.currentTarget, msg.movement, loadMovement, '已清除移動日誌。'));
  bus.on('teleported', () => { loadHistory(); loadMovement(); });
  bus.on('tab:lists', () => { loadFavorites(); loadHistory(); loadMovement(); });
  loadFavorites();
  loadHistory();
  loadMovement();
}
