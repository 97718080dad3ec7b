// The explore tab: the dice (a random place or a random point in a city that
// suits the user's clock) and the events area with its spots.

import { get, post } from './api.js';
import { teleportTo, pollNow } from './location.js';
import { bus, state, walkLimits } from './state.js';
import { $, h, Message, withBusy } from './ui.js';

const GROUPS = ['postcard', 'decor'];
const SOURCE_TEXT = { cloud: '雲端地標', starter: '內建備用地標（雲端暫時無法使用）' };

let mapView = null;
let layer = null; // markers of the rolled place or the event spots
let tags = null; // /api/dice/tags
let chosen = { group: 'postcard', tag: '' };
let rolled = null; // {lat, lng, name, detail}
let events = []; // from /api/events/current
const msg = {};

// The user's present UTC offset in hours, as the server expects it.
export function userOffsetHours(date = new Date()) {
  return -date.getTimezoneOffset() / 60;
}

function clearMarkers() {
  if (layer) layer.clearLayers();
}

function markPlaces(places, focus = true) {
  if (!mapView || !window.L) return;
  if (!layer) layer = window.L.layerGroup().addTo(mapView.map);
  clearMarkers();
  for (const p of places) {
    window.L.marker([p.lat, p.lng], {
      icon: window.L.divIcon({ className: 'dest-marker', html: '<span class="dest-dot"></span>', iconSize: [16, 16], iconAnchor: [8, 8] }),
      title: p.name,
      keyboard: false,
    }).bindTooltip(p.name, { direction: 'top', offset: [0, -8] }).addTo(layer);
  }
  if (focus && places.length === 1) mapView.map.setView([places[0].lat, places[0].lng], Math.max(mapView.map.getZoom(), 15));
  else if (focus && places.length > 1) mapView.map.fitBounds(places.map((p) => [p.lat, p.lng]), { padding: [40, 40], maxZoom: 17 });
}

// Walks from where the phone is now to the target in a straight line.
async function walkTo(target, button, report) {
  const from = state.location;
  const points = [{ lat: from.lat, lng: from.lng }, { lat: target.lat, lng: target.lng }];
  const data = await withBusy(button, '啟動中…', () => post('/api/walk/start', { points, speed: walkLimits.default, loop: false }), report);
  if (data) report.ok(`開始走向 ${target.name}`);
}

// ---- dice ----------------------------------------------------------------

function renderChips() {
  const groups = $('dice-groups');
  const chips = $('dice-tags');
  groups.replaceChildren();
  chips.replaceChildren();
  if (!tags) return;
  for (const id of GROUPS) {
    const g = tags.groups[id];
    if (!g) continue;
    groups.append(h('button', {
      type: 'button', class: 'chip', 'aria-pressed': String(chosen.group === id), dataset: { group: id },
      onclick: () => { chosen = { group: id, tag: '' }; renderChips(); },
    }, g.label));
  }
  const g = tags.groups[chosen.group];
  chips.append(h('button', {
    type: 'button', class: 'chip', 'aria-pressed': String(chosen.tag === ''), dataset: { tag: '' },
    onclick: () => { chosen.tag = ''; renderChips(); },
  }, '不限'));
  for (const [id, name] of Object.entries(g ? g.tags : {})) {
    chips.append(h('button', {
      type: 'button', class: 'chip', 'aria-pressed': String(chosen.tag === id), dataset: { tag: id },
      onclick: () => { chosen.tag = id; renderChips(); },
    }, `${g.icons[id] || ''} ${name}`.trim()));
  }
}

function renderRolled() {
  const box = $('dice-result');
  box.hidden = !rolled;
  if (!rolled) return;
  $('dice-result-name').textContent = rolled.name;
  $('dice-result-detail').textContent = rolled.detail;
}

async function rollPoi() {
  const params = new URLSearchParams({ tz: String(userOffsetHours()), group: chosen.group });
  if (chosen.tag) params.set('tag', chosen.tag);
  if ($('dice-exclude-tw').checked) params.set('exclude_tw', '1');
  if (state.location) {
    params.set('lat', String(state.location.lat));
    params.set('lng', String(state.location.lng));
  }
  const data = await withBusy($('dice-roll'), '擲骰中…', () => get(`/api/dice/roll?${params}`), msg.dice);
  if (!data) return;
  const p = data.poi;
  const parts = [p.city, p.tagName, SOURCE_TEXT[p.source] || p.source].filter(Boolean);
  rolled = { lat: Number(p.lat), lng: Number(p.lng), name: p.name, detail: parts.join(' · '), source: p.source };
  msg.dice.clear();
  renderRolled();
  markPlaces([rolled]);
}

async function loadCities() {
  const select = $('dice-continent');
  try {
    const data = await get('/api/dice/cities');
    select.replaceChildren(...Object.entries(data.cities).map(([key, c]) =>
      h('option', { value: key, selected: key === 'asia' }, (c && c.label) || key)));
  } catch (err) {
    msg.city.error(err);
  }
}

async function rollCity() {
  const params = new URLSearchParams({ tz: String(userOffsetHours()) });
  if ($('dice-continent').value) params.set('continent', $('dice-continent').value);
  const data = await withBusy($('dice-city-roll'), '擲骰中…', () => get(`/api/dice/city?${params}`), msg.city);
  if (!data) return;
  rolled = { lat: Number(data.lat), lng: Number(data.lng), name: data.city.name, detail: `城市骰子 · UTC${data.city.tz >= 0 ? '+' : ''}${data.city.tz}` };
  msg.city.clear();
  renderRolled();
  markPlaces([rolled]);
}

async function loadTags() {
  try {
    tags = await get('/api/dice/tags');
    renderChips();
  } catch (err) {
    msg.dice.error(err);
  }
}

// ---- events --------------------------------------------------------------

const STATUS_TEXT = { active: '進行中', upcoming: '尚未開始', unknown: '時間未定' };

function spotsOf(event) {
  return (Array.isArray(event.spots) ? event.spots : [])
    .map((s, i) => ({ lat: Number(s.lat), lng: Number(s.lng), name: s.name || s.label || `地點 ${i + 1}` }))
    .filter((s) => Number.isFinite(s.lat) && Number.isFinite(s.lng));
}

// A refused operation answers 403 with the lock reason; show it as it is.
async function eventAction(event, button, action) {
  const data = await withBusy(button, '處理中…', action, msg.events);
  if (data) {
    msg.events.ok(data.message || `已傳送到 ${data.location?.label || event.name}`);
    pollNow();
  }
}

function renderEvent(event, current) {
  const spots = spotsOf(event);
  const local = event.event_local_date ? `${event.timezone_label || '活動當地時間'} ${event.event_local_date} ${event.event_local_time}` : '';
  const card = h('li', { class: `event-card${current ? ' is-current' : ''}`, dataset: { id: event.id } },
    h('div', { class: 'event-head' },
      h('strong', {}, event.name || event.id),
      h('span', { class: `badge status-${event.status}` }, STATUS_TEXT[event.status] || event.status)),
    h('p', { class: 'muted small' }, [event.region, local].filter(Boolean).join(' · ')),
    event.can_operate ? null : h('p', { class: 'small event-lock', role: 'note' }, event.timezone_lock_reason));
  const buttons = h('div', { class: 'btn-row' });
  buttons.append(h('button', {
    type: 'button', class: 'btn btn-small', disabled: current,
    onclick: async (e) => {
      const ok = await withBusy(e.currentTarget, '切換中…', () => post('/api/events/switch', { event_id: event.id }), msg.events);
      if (ok) loadEvents();
    },
  }, current ? '目前活動' : '設為目前活動'));
  buttons.append(h('button', {
    type: 'button', class: 'btn btn-small', disabled: spots.length === 0,
    onclick: () => markPlaces(spots),
  }, `地圖顯示（${spots.length}）`));
  if (spots.length >= 2) {
    buttons.append(h('button', {
      type: 'button', class: 'btn btn-small', dataset: { action: 'walk' },
      onclick: (e) => eventAction(event, e.currentTarget, () => post('/api/events/walk-route',
        { spots: spots.map(({ lat, lng }) => ({ lat, lng })), speed: walkLimits.default, event_id: event.id, user_tz: userOffsetHours() })),
    }, '走活動路線'));
  }
  card.append(buttons);
  if (spots.length) {
    card.append(h('ul', { class: 'event-spots' }, spots.map((s) => h('li', {},
      h('span', {}, s.name),
      h('button', {
        type: 'button', class: 'btn btn-small', dataset: { action: 'teleport' },
        onclick: (e) => eventAction(event, e.currentTarget, () => post('/api/events/teleport-spot',
          { lat: s.lat, lng: s.lng, name: s.name, event_id: event.id, user_tz: userOffsetHours() })),
      }, '傳送')))));
  }
  return card;
}

async function loadEvents() {
  const list = $('events-list');
  try {
    const data = await get(`/api/events/current?user_tz=${encodeURIComponent(userOffsetHours())}`);
    events = data.events || [];
    list.replaceChildren(...events.map((e) => renderEvent(e, data.event && e.id === data.event.id)));
    $('events-empty').hidden = events.length > 0;
  } catch (err) {
    msg.events.error(err);
  }
}

// ---- panel ----------------------------------------------------------------

function buildPanel(panel) {
  panel.append(
    h('h2', {}, '骰子'),
    h('p', { class: 'muted small' }, '隨機挑一個和你現在時區相近的地點。'),
    h('div', { class: 'chip-row', id: 'dice-groups', role: 'group', 'aria-label': '地點分組' }),
    h('div', { class: 'chip-row chip-scroll', id: 'dice-tags', role: 'group', 'aria-label': '地點分類' }),
    h('label', { class: 'check' }, h('input', { type: 'checkbox', id: 'dice-exclude-tw' }), ' 排除台灣'),
    h('div', { class: 'btn-row' }, h('button', { type: 'button', class: 'btn btn-primary', id: 'dice-roll', onclick: rollPoi }, '擲地點骰子')),
    h('p', { id: 'dice-msg' }),
    h('div', { class: 'btn-row' },
      h('label', { class: 'field inline' }, '洲別 ', h('select', { id: 'dice-continent' })),
      h('button', { type: 'button', class: 'btn', id: 'dice-city-roll', onclick: rollCity }, '擲城市骰子')),
    h('p', { id: 'dice-city-msg' }),
    h('div', { class: 'dice-result', id: 'dice-result', hidden: true, 'aria-live': 'polite' },
      h('strong', { id: 'dice-result-name' }),
      h('p', { class: 'muted small', id: 'dice-result-detail' }),
      h('div', { class: 'btn-row' },
        h('button', { type: 'button', class: 'btn btn-primary', id: 'dice-teleport',
          onclick: (e) => rolled && teleportTo({ lat: rolled.lat, lng: rolled.lng, label: rolled.name }, msg.result, e.currentTarget) }, '傳送'),
        h('button', { type: 'button', class: 'btn', id: 'dice-walk',
          onclick: (e) => rolled && walkTo(rolled, e.currentTarget, msg.result) }, '走過去')),
      h('p', { id: 'dice-result-msg' })),
    h('h2', {}, '活動'),
    h('p', { class: 'muted small', id: 'events-empty', hidden: true }, '目前沒有進行中或即將開始的活動。'),
    h('ul', { class: 'event-list', id: 'events-list' }),
    h('p', { id: 'events-msg' }),
  );
}

export function initDestinations(view) {
  mapView = view;
  const panel = $('panel-explore');
  if (!panel) return;
  buildPanel(panel);
  msg.dice = new Message($('dice-msg'));
  msg.city = new Message($('dice-city-msg'));
  msg.result = new Message($('dice-result-msg'));
  msg.events = new Message($('events-msg'));
  let loaded = false;
  bus.on('tab:explore', () => {
    if (!loaded) {
      loaded = true;
      loadTags();
      loadCities();
    }
    loadEvents();
  });
}
