// The place search box: results while typing, from the world gazetteer, the
// shipped catalogs the server offers, favorites and history; a pasted
// coordinate or map link becomes the first result. Picking one teleports
// (through the jump guard).

import { get } from './api.js';
import { formatCoord, formatDistance } from './coords.js';
import { distanceFromCurrent } from './jump_guard.js';
import { teleportTo } from './location.js';
import { KINDS, locationFromText, makeEntry, PlaceIndex, parseGazetteer, worldEntries } from './places.js';
import { bus } from './state.js';
import { $, h, Message } from './ui.js';

const GAZETTEER_URL = '/static/data/places.tsv';
const LIMIT = 8;

function clean(entries) {
  return entries.filter((e) => e && e.name);
}

// Catalogs the server may offer; a missing one is simply not searched.
const CATALOGS = [
  ['dice', '/api/dice/cities', (d) => Object.values(d.cities || {}).flatMap((continent) =>
    Object.values((continent && continent.cities) || {}).map((c) => Array.isArray(c.lat) && Array.isArray(c.lng) && makeEntry({
      name: c.name, sub: '城市', kind: 'catalog',
      lat: (Number(c.lat[0]) + Number(c.lat[1])) / 2, lng: (Number(c.lng[0]) + Number(c.lng[1])) / 2,
    })))],
  ['parks', '/api/theme-parks', (d) => (d.parks || []).map((p) => makeEntry({
    name: p.name, sub: [p.flag, p.country, '主題樂園'].filter(Boolean).join(' '), kind: 'catalog',
    lat: p.lat, lng: p.lng, keys: [p.name_en || ''],
  }))],
  ['airports', '/api/airports', (d) => ((d.catalog && d.catalog.airports) || []).map((a) => makeEntry({
    name: `${a.name}（${a.code}）`, sub: [a.city, a.country, '機場'].filter(Boolean).join(' · '), kind: 'catalog',
    lat: a.lat, lng: a.lng, keys: [a.code, a.name], aside: [a.city || ''], label: a.name,
  }))],
  ['citywalk', '/api/citywalk/cities', (d) => (d.cities || []).flatMap((c) => (Array.isArray(c.hotspots) ? c.hotspots : [])
    .map((s) => Array.isArray(s) && makeEntry({ name: String(s[2] || ''), sub: `${c.name} 城市漫步景點`, kind: 'catalog', lat: s[0], lng: s[1] })))],
];

// The index entries of one catalog answer (empty for an unknown id).
export function catalogEntries(id, data) {
  const catalog = CATALOGS.find(([name]) => name === id);
  return catalog ? clean(catalog[2](data || {})) : [];
}

const index = new PlaceIndex();
let loading = null;
let results = [];
let active = -1;
let msg = null;


// Loads everything once; favorites and history again at every focus.
function loadSources() {
  loading ??= Promise.all([
    fetch(GAZETTEER_URL, { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.text() : ''))
      .then((text) => index.setSource('world', worldEntries(parseGazetteer(text))))
      .catch(() => {}),
    ...CATALOGS.map(([id, path]) => get(path)
      .then((data) => index.setSource(id, catalogEntries(id, data)))
      .catch(() => {})),
  ]).then(() => render());
  return loading;
}

async function loadPersonal() {
  const [fav, hist] = await Promise.allSettled([get('/api/favorites'), get('/api/history')]);
  if (fav.status === 'fulfilled') {
    index.setSource('favorites', (fav.value.favorites || []).map((f) => makeEntry({
      name: f.label || formatCoord(f.lat, f.lng, 5), sub: '收藏', kind: 'favorite', lat: f.lat, lng: f.lng, label: f.label || '',
    })));
  }
  if (hist.status === 'fulfilled') {
    const seen = new Set();
    const entries = [];
    for (const e of [...(hist.value.history || [])].reverse()) {
      const name = e.label || formatCoord(e.lat, e.lng, 5);
      if (seen.has(name)) continue;
      seen.add(name);
      entries.push(makeEntry({ name, sub: '最近去過', kind: 'history', lat: e.lat, lng: e.lng, label: e.label || '' }));
    }
    index.setSource('history', entries);
  }
  render();
}

function render() {
  const input = $('search-input');
  const list = $('search-results');
  const text = input.value;
  const found = locationFromText(text);
  results = found
    ? [makeEntry({ name: formatCoord(found.lat, found.lng, 6), sub: found.how, kind: 'favorite', lat: found.lat, lng: found.lng, label: '' })]
    : [];
  if (!found) results.push(...index.search(text, LIMIT));
  active = results.length ? 0 : -1;
  list.replaceChildren(...results.map((e, i) => {
    const meters = distanceFromCurrent(e);
    return h('li', {
      id: `search-option-${i}`, role: 'option', class: 'search-option', 'aria-selected': String(i === active),
      onmousedown: (ev) => ev.preventDefault(),
      onclick: () => pick(i),
    },
    h('span', { class: 'search-name' }, e.name),
    h('span', { class: 'search-sub' }, [found ? e.sub : `${KINDS[e.kind].name} · ${e.sub}`, meters === null ? '' : ` · ${formatDistance(meters)}`].join('')));
  }));
  const open = Boolean(text.trim()) && document.activeElement === input;
  list.hidden = !open || !results.length;
  input.setAttribute('aria-expanded', String(!list.hidden));
  input.setAttribute('aria-activedescendant', active >= 0 ? `search-option-${active}` : '');
  let status = '';
  if (text.trim() && !results.length) status = index.entries.length ? '找不到符合的地點。可輸入城市英文名、收藏名稱、座標或地圖連結。' : '正在載入地名資料…';
  $('search-status').textContent = status;
  $('search-status').hidden = !status;
}

function highlight(i) {
  active = i;
  for (const [n, li] of [...$('search-results').children].entries()) li.setAttribute('aria-selected', String(n === i));
  $('search-input').setAttribute('aria-activedescendant', `search-option-${i}`);
  $(`search-option-${i}`)?.scrollIntoView({ block: 'nearest' });
}

async function pick(i) {
  const entry = results[i];
  if (!entry) return;
  const input = $('search-input');
  $('search-results').hidden = true;
  input.setAttribute('aria-expanded', 'false');
  input.value = entry.name;
  const ok = await teleportTo({ lat: entry.lat, lng: entry.lng, label: entry.label || '' }, msg);
  if (ok) bus.emit('map:center', entry);
}

export function initSearch() {
  msg = new Message($('search-msg'));
  const input = $('search-input');
  input.addEventListener('focus', () => {
    loadSources();
    loadPersonal();
  });
  input.addEventListener('input', () => {
    msg.clear();
    loadSources();
    render();
  });
  input.addEventListener('blur', () => {
    $('search-results').hidden = true;
    input.setAttribute('aria-expanded', 'false');
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' && results.length) highlight((active + 1) % results.length);
    else if (e.key === 'ArrowUp' && results.length) highlight((active - 1 + results.length) % results.length);
    else if (e.key === 'Enter') pick(active);
    else if (e.key === 'Escape') {
      input.value = '';
      render();
    } else return;
    e.preventDefault();
  });
  bus.on('teleported', () => { if (document.activeElement === input) loadPersonal(); });
}
