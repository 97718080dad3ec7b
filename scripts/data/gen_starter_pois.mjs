// Generates resources/data/android_starter_pois.json.
//
// Inputs:
//   - starter_pois.src.mjs: the hand-curated places by group and tag;
//   - resources/data/poi_tags.json: the tag ids and names (every tag used
//     must be one of its group's);
//   - geo-tz (pinned in scripts/data/package-lock.json): the IANA zone at each
//     place, whose standard offset becomes `tz`.
// Each group also gets an `_all` list of 16 places drawn across the offsets,
// the list the dice uses when no tag is asked for.
import { readFileSync } from 'node:fs';
import { STARTER_POIS } from './starter_pois.src.mjs';
import { standardOffset, zoneAtPosition, zoneExists } from './lib/geo.mjs';
import { outputPath, writeCatalog } from './lib/output.mjs';

const MAX_PER_KEY = 16;
// Offsets in the order `_all` draws from them: where most users live first.
const OFFSET_PRIORITY = [8, 9, 7, 5.5, 10, 1, 0, -5, -8, 2, 3, 4, 12, -3, -6, -10];

const tags = JSON.parse(readFileSync(outputPath('poi_tags.json'), 'utf8'));
const round5 = (v) => Math.round(v * 1e5) / 1e5;

function place(group, tag, [name, city, lat, lng]) {
  if (!Number.isFinite(lat) || !Number.isFinite(lng) || Math.abs(lat) > 90 || Math.abs(lng) > 180) {
    throw new Error(`${group}.${tag} ${name}: invalid position`);
  }
  const timeZone = zoneAtPosition(lat, lng);
  if (!timeZone || !zoneExists(timeZone) || timeZone.startsWith('Etc/')) {
    throw new Error(`${group}.${tag} ${name}: no land zone at ${lat},${lng} (${timeZone})`);
  }
  return {
    name,
    city,
    tag,
    tagName: tags[group].tags[tag],
    group,
    lat: round5(lat),
    lng: round5(lng),
    tz: standardOffset(timeZone),
    timeZone,
  };
}

// Up to 16 places, one offset after another in priority order, round after
// round, so that the untagged roll finds a place near most users' clocks.
function drawAll(places) {
  const byOffset = new Map();
  for (const p of places) {
    if (!byOffset.has(p.tz)) byOffset.set(p.tz, []);
    byOffset.get(p.tz).push(p);
  }
  // Taiwan's users roll with Taiwan excluded; their offset's place in the
  // list must not be in Taiwan (same box as the dice's Taiwan test).
  const inTaiwan = (p) => p.lat >= 21.5 && p.lat <= 25.6 && p.lng >= 119.0 && p.lng <= 122.3;
  for (const list of byOffset.values()) list.sort((x, y) => inTaiwan(x) - inTaiwan(y));
  const rest = [...byOffset.keys()].filter((o) => !OFFSET_PRIORITY.includes(o)).sort((a, b) => a - b);
  const order = [...OFFSET_PRIORITY.filter((o) => byOffset.has(o)), ...rest];
  const picked = [];
  for (let round = 0; picked.length < MAX_PER_KEY; round += 1) {
    let added = false;
    for (const o of order) {
      const p = byOffset.get(o)[round];
      if (p && picked.length < MAX_PER_KEY) {
        picked.push(p);
        added = true;
      }
    }
    if (!added) break;
  }
  return picked;
}

const seen = new Set();
const groups = {};
let total = 0;
for (const group of ['postcard', 'decor']) {
  const known = tags[group]?.tags;
  if (!known) throw new Error(`poi_tags.json has no ${group} group`);
  const lists = {};
  const all = [];
  for (const [tag, rows] of Object.entries(STARTER_POIS[group])) {
    if (!(tag in known)) throw new Error(`${group}.${tag} is not a tag of poi_tags.json`);
    if (rows.length > MAX_PER_KEY) throw new Error(`${group}.${tag}: ${rows.length} places (at most ${MAX_PER_KEY})`);
    lists[tag] = rows.map((row) => {
      const p = place(group, tag, row);
      const id = `${p.name}@${p.lat},${p.lng}`;
      if (seen.has(id)) throw new Error(`${p.name} is listed twice`);
      seen.add(id);
      return p;
    });
    all.push(...lists[tag]);
  }
  const ordered = { _all: drawAll(all) };
  for (const tag of Object.keys(known)) if (lists[tag]) ordered[tag] = lists[tag];
  groups[group] = ordered;
  total += Object.values(ordered).reduce((n, l) => n + l.length, 0);
}

writeCatalog('android_starter_pois.json', { groups }, 3);
const offsets = new Map();
for (const g of Object.values(groups)) {
  for (const [key, list] of Object.entries(g)) {
    if (key === '_all') continue;
    for (const p of list) offsets.set(p.tz, (offsets.get(p.tz) || 0) + 1);
  }
}
const summary = [...offsets].sort((a, b) => a[0] - b[0]).map(([o, n]) => `${o}:${n}`).join(' ');
console.log(`android_starter_pois.json: ${total} entries (${seen.size} places + _all lists); per offset ${summary}`);
