// Place search without network: an index over named places (the world
// gazetteer, the shipped catalogs, favorites and history) and the reading of
// pasted coordinates and map links. No DOM here, so the benchmark and the
// unit tests run it in node.

import { parseCoordList, validCoordinate } from './coords.js';

// Kinds in the order they win a tie of equally good matches.
export const KINDS = {
  favorite: { name: '收藏', weight: 5 },
  catalog: { name: '目錄', weight: 4 },
  history: { name: '紀錄', weight: 3 },
  world: { name: '城市', weight: 2 },
};

// Lower case, accents dropped, full-width forms made plain, blanks squeezed:
// "São Paulo" and "sao  paulo" meet.
export function fold(text) {
  const s = String(text ?? '');
  if (/^[\x20-\x7e]*$/.test(s)) return s.toLowerCase().replace(/ {2,}/g, ' ').trim();
  return s
    .normalize('NFKD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .replace(/\s+/gu, ' ')
    .trim();
}

// Country name in Traditional Chinese from the browser's own locale data.
const countryNames = new Map();
export function countryName(code) {
  if (!code) return '';
  if (!countryNames.has(code)) {
    let name = code;
    try {
      name = new Intl.DisplayNames(['zh-Hant-TW', 'zh-Hant'], { type: 'region' }).of(code) || code;
    } catch {
      // an unknown code stays as it is
    }
    countryNames.set(code, name);
  }
  return countryNames.get(code);
}

// The gazetteer file: '#' comment lines, then "name<TAB>CC<TAB>lat<TAB>lng"
// rows, most populous first.
export function parseGazetteer(text) {
  const places = [];
  for (const line of String(text).split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const [name, cc, lat, lng] = line.split('\t');
    const place = { name, country: cc, lat: Number(lat), lng: Number(lng), kind: 'world' };
    if (name && validCoordinate(place.lat, place.lng)) places.push(place);
  }
  return places;
}

// An index entry per place: `keys` are folded texts that find it (the first
// is its name); `aside` texts (country, city) find it only at a lower rank.
// `hay` joins every key so that most places are ruled out by one search.
export function makeEntry({ name, sub = '', lat, lng, kind, keys = [], aside = [], label }) {
  const folded = [...new Set([name, ...keys].map(fold).filter(Boolean))];
  const asides = [...new Set(aside.map(fold).filter(Boolean))];
  return {
    name,
    sub,
    lat: Number(lat),
    lng: Number(lng),
    kind,
    label: label ?? name,
    keys: folded,
    aside: asides,
    hay: [...folded, ...asides].join('\u0001'),
  };
}

// The gazetteer is large: its entries are built directly, with the country
// texts folded once per country.
export function worldEntries(places) {
  const countries = new Map();
  return places.map((p) => {
    let c = countries.get(p.country);
    if (!c) {
      const name = countryName(p.country);
      const aside = [...new Set([fold(name), p.country.toLowerCase()])];
      c = { name, aside, hay: aside.join('\u0001') };
      countries.set(p.country, c);
    }
    const key = fold(p.name);
    return {
      name: p.name, sub: c.name, lat: p.lat, lng: p.lng, kind: 'world', label: `${p.name}, ${c.name}`,
      keys: [key], aside: c.aside, hay: `${key}\u0001${c.hay}`,
    };
  });
}

export class PlaceIndex {
  constructor() {
    this.groups = new Map(); // source name -> entries
    this.entries = [];
  }

  // Replaces the entries of one source.
  setSource(source, entries) {
    this.groups.set(source, entries.filter((e) => validCoordinate(e.lat, e.lng) && e.keys.length));
    this.entries = [...this.groups.values()].flat();
  }

  // The best `limit` places for the query: a whole-name match before a
  // prefix, a prefix before a word start, a word start before any part;
  // then the kind; then the source's own order (population for the world).
  search(query, limit = 8) {
    const q = fold(query);
    if (!q) return [];
    // `best` stays sorted, highest score first, at most `limit` long.
    const best = [];
    const { entries } = this;
    const n = entries.length;
    for (let i = 0; i < n; i += 1) {
      const e = entries[i];
      if (!e.hay.includes(q)) continue;
      const match = matchScore(e, q);
      if (match <= 0) continue;
      const score = match * 10 + KINDS[e.kind].weight - i / (n + 1);
      if (best.length === limit && score <= best[limit - 1].score) continue;
      let at = best.length;
      while (at > 0 && best[at - 1].score < score) at -= 1;
      best.splice(at, 0, { score, entry: e });
      if (best.length > limit) best.pop();
    }
    return best.map((b) => b.entry);
  }
}

function matchScore(entry, q) {
  let top = 0;
  for (const key of entry.keys) {
    if (key === q) return 6;
    if (key.startsWith(q)) top = Math.max(top, 5);
    else if (top < 4) {
      const at = key.indexOf(q);
      if (at > 0) top = Math.max(top, /[\s,\-(/'’]/u.test(key[at - 1]) ? 4 : 2);
    }
  }
  if (top) return top;
  for (const key of entry.aside) {
    if (key === q) return 3;
    if (key.startsWith(q) && q.length >= 2) return 1;
  }
  return 0;
}

// A position in pasted text: map links of the common map sites, a geo: URI,
// or the first "latitude, longitude" pair. Answers {lat, lng, how} or null.
export function locationFromText(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  const num = '(-?\\d{1,3}(?:\\.\\d+)?)';
  const patterns = [
    [new RegExp(`!3d${num}!4d${num}`), '地圖連結'],
    [new RegExp(`@${num},${num}(?:,|$|z|/)`), '地圖連結'],
    [new RegExp(`[?&](?:q|ll|query|center|destination|daddr|sll)=(?:loc:)?${num}(?:,|%2C)\\s*${num}`, 'i'), '地圖連結'],
    [new RegExp(`[?&]mlat=${num}&mlon=${num}`, 'i'), '地圖連結'],
    [new RegExp(`#map=\\d+(?:\\.\\d+)?/${num}/${num}`), '地圖連結'],
    [new RegExp(`^geo:${num},${num}`, 'i'), '位置連結'],
  ];
  for (const [pattern, how] of patterns) {
    const m = t.match(pattern);
    if (m) {
      const lat = Number(m[1]);
      const lng = Number(m[2]);
      if (validCoordinate(lat, lng)) return { lat, lng, how };
    }
  }
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return null;
  const [point] = parseCoordList(t);
  return point ? { ...point, how: '座標' } : null;
}
