// Quality rules for the shipped catalogs, beyond the application's own
// validators: positions near their city, sane dice boxes, offsets that match
// the zone at each place, connected park footpath networks. Prints one line
// per problem and exits 1 when any was found.
//
//   node scripts/data/check.mjs [data folder]   (default resources/data)
import { readFileSync, existsSync, statSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { haversineM, zoneExists, standardOffset, seasonalOffsets, zoneAtPosition } from './lib/geo.mjs';

const dataDir = resolve(process.argv[2] || 'resources/data');
const problems = [];
const notes = [];
let checkedFiles = 0;

const MAX_TOTAL_BYTES = 8 * 1024 * 1024;
const SAME_OFFSET_EPSILON = 1e-9;

function fail(file, message) {
  problems.push(`${file}: ${message}`);
}

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function validLatLng(lat, lng) {
  return isNum(lat) && isNum(lng) && lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180;
}

function load(name) {
  const path = join(dataDir, name);
  if (!existsSync(path)) {
    notes.push(`${name}: not shipped yet, skipped`);
    return undefined;
  }
  checkedFiles += 1;
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    fail(name, `not valid UTF-8 JSON (${err.message})`);
    return undefined;
  }
}

// Offset of a zone in hours, or null with a problem recorded.
function zoneStandard(file, where, zone) {
  if (!zoneExists(zone)) {
    fail(file, `${where}: time zone ${JSON.stringify(zone)} is not in the IANA database`);
    return null;
  }
  return standardOffset(zone);
}

// The zone at the position must keep the same clock as the recorded offset:
// the lookup may name another zone of the same time-keeping (geo-tz merges
// zones alike since 1970), so offsets are compared, not names.
function checkOffsetAtPosition(file, where, lat, lng, tz, acceptSeasonal = false) {
  const zone = zoneAtPosition(lat, lng);
  if (zone === null) return;
  const allowed = acceptSeasonal ? seasonalOffsets(zone) : [standardOffset(zone)];
  if (!allowed.some((o) => Math.abs(o - tz) < SAME_OFFSET_EPSILON)) {
    fail(file, `${where}: tz ${tz} differs from ${zone} at its position (${allowed.join(' / ')})`);
  }
}

function checkTotalSize() {
  let total = 0;
  for (const entry of readdirSync(dataDir)) {
    const path = join(dataDir, entry);
    if (statSync(path).isFile()) total += statSync(path).size;
  }
  if (total > MAX_TOTAL_BYTES) fail('resources/data', `total size ${total} bytes exceeds 8 MiB`);
}

function checkSourcesListed() {
  const sourcesPath = join(dataDir, 'SOURCES.md');
  const jsonFiles = readdirSync(dataDir).filter((f) => f.endsWith('.json'));
  if (!existsSync(sourcesPath)) {
    if (jsonFiles.length) fail('SOURCES.md', 'missing: every shipped file needs its sources and licences');
    return;
  }
  const text = readFileSync(sourcesPath, 'utf8');
  for (const f of jsonFiles) {
    if (!text.includes(`\`${f}\``)) fail('SOURCES.md', `no section for ${f}`);
  }
}

// The about box shows these credits: each needs its name, licence and an
// https address.
function checkCredits() {
  const path = resolve(dataDir, '../static/credits.json');
  if (!existsSync(path)) return notes.push('resources/static/credits.json: not found beside the data folder, skipped');
  let credits;
  try {
    credits = JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    return fail('credits.json', `not valid JSON (${err.message})`);
  }
  if (!Array.isArray(credits) || credits.length === 0) return fail('credits.json', 'must be a non-empty array');
  for (const c of credits) {
    const ok = ['name', 'licence', 'url', 'note'].every((k) => typeof c?.[k] === 'string' && c[k].trim());
    if (!ok || !c.url.startsWith('https://')) fail('credits.json', `${c?.name}: needs name, licence, https url and note`);
  }
}

function checkAirports() {
  const file = 'airports.json';
  const cat = load(file);
  if (!cat) return;
  if (!Array.isArray(cat.airports) || cat.airports.length === 0) return fail(file, 'no airports');
  let previous = '';
  for (const a of cat.airports) {
    const where = String(a?.code);
    if (a.code <= previous) fail(file, `${where}: not in ascending unique code order`);
    previous = a.code;
    if (a.countryCode === 'CN' || a.countryCode === 'RU') fail(file, `${where}: excluded country ${a.countryCode}`);
    if (!zoneExists(a.timeZone)) fail(file, `${where}: unknown time zone ${a.timeZone}`);
    if (!validLatLng(a.lat, a.lng) || (a.lat === 0 && a.lng === 0)) fail(file, `${where}: invalid position`);
    if (typeof a.scheduled !== 'boolean') fail(file, `${where}: scheduled is not a boolean`);
  }
  if (cat.airportCount !== cat.airports.length) fail(file, 'airportCount differs from the list');
}

// Returns the set of standard offsets that have a dice city.
function checkDiceCities() {
  const file = 'dice_cities.json';
  const cat = load(file);
  const offsets = new Set();
  if (!cat) return offsets;
  const continents = Object.keys(cat);
  if (continents[0] !== 'asia') fail(file, 'the first continent must be asia (the default)');
  let count = 0;
  for (const continent of continents) {
    const cities = cat[continent]?.cities;
    if (!cities || typeof cities !== 'object') {
      fail(file, `${continent}: no cities object`);
      continue;
    }
    for (const [key, c] of Object.entries(cities)) {
      const where = `${continent}.${key}`;
      count += 1;
      if (typeof c.name !== 'string' || !c.name.trim()) fail(file, `${where}: no name`);
      if (c.countryCode === 'CN') fail(file, `${where}: CN entries are not shipped`);
      if (!isNum(c.tz)) {
        fail(file, `${where}: tz is not a number`);
        continue;
      }
      offsets.add(c.tz);
      const boxOk = [c.lat, c.lng].every((r) => Array.isArray(r) && r.length === 2 && r.every(isNum) && r[0] < r[1]);
      if (!boxOk || !validLatLng(c.lat[0], c.lng[0]) || !validLatLng(c.lat[1], c.lng[1])) {
        fail(file, `${where}: lat/lng must be [low, high] number pairs`);
        continue;
      }
      const diagonal = haversineM(c.lat[0], c.lng[0], c.lat[1], c.lng[1]);
      if (diagonal > 60000) fail(file, `${where}: box is ${(diagonal / 1000).toFixed(1)} km across (at most 60)`);
      const pos = c.center;
      if (!Array.isArray(pos) || !validLatLng(pos[0], pos[1])) {
        fail(file, `${where}: no center [lat, lng] to check the box against`);
        continue;
      }
      if (pos[0] < c.lat[0] || pos[0] > c.lat[1] || pos[1] < c.lng[0] || pos[1] > c.lng[1]) {
        fail(file, `${where}: box does not contain the city's position`);
      }
      if (c.timeZone !== undefined) {
        const std = zoneStandard(file, where, c.timeZone);
        if (std !== null && std !== c.tz) fail(file, `${where}: tz ${c.tz} is not ${c.timeZone}'s standard offset ${std}`);
      }
      checkOffsetAtPosition(file, where, pos[0], pos[1], c.tz);
    }
  }
  if (count < 150) fail(file, `only ${count} cities (at least 150)`);
  return offsets;
}

function checkStarterPois(tagCatalog, diceOffsets) {
  const file = 'android_starter_pois.json';
  const pack = load(file);
  if (!pack) return;
  const groups = pack.groups;
  if (!groups || typeof groups !== 'object') return fail(file, 'no groups object');
  let total = 0;
  const perOffset = new Map();
  for (const group of ['postcard', 'decor']) {
    const lists = groups[group];
    if (!lists || typeof lists !== 'object') {
      fail(file, `missing group ${group}`);
      continue;
    }
    if (!Array.isArray(lists._all) || lists._all.length === 0) fail(file, `${group}: no _all list`);
    const knownTags = tagCatalog?.[group]?.tags;
    for (const [key, list] of Object.entries(lists)) {
      if (!Array.isArray(list)) {
        fail(file, `${group}.${key}: not an array`);
        continue;
      }
      if (list.length > 16) fail(file, `${group}.${key}: ${list.length} places (at most 16 per tag key)`);
      if (key !== '_all' && knownTags && !(key in knownTags)) fail(file, `${group}.${key}: not a tag of poi_tags.json`);
      const seen = new Set();
      for (const p of list) {
        total += 1;
        const where = `${group}.${key}: ${p?.name}`;
        if (typeof p?.name !== 'string' || !p.name.trim()) fail(file, `${group}.${key}: a place without name`);
        if (!validLatLng(p.lat, p.lng)) {
          fail(file, `${where}: invalid position`);
          continue;
        }
        const id = `${p.name}@${p.lat.toFixed(5)},${p.lng.toFixed(5)}`;
        if (seen.has(id)) fail(file, `${where}: listed twice`);
        seen.add(id);
        if (key !== '_all' && p.tag !== key) fail(file, `${where}: tag ${p.tag} under key ${key}`);
        if (knownTags && p.tag && !(p.tag in knownTags)) fail(file, `${where}: unknown tag ${p.tag}`);
        if (!isNum(p.tz)) {
          fail(file, `${where}: tz is not a number`);
          continue;
        }
        if (p.timeZone !== undefined) {
          const std = zoneStandard(file, where, p.timeZone);
          if (std !== null && std !== p.tz) fail(file, `${where}: tz ${p.tz} is not ${p.timeZone}'s standard offset ${std}`);
        }
        checkOffsetAtPosition(file, where, p.lat, p.lng, p.tz);
        perOffset.set(p.tz, (perOffset.get(p.tz) || 0) + 1);
      }
    }
  }
  if (total < 300 || total > 1000) fail(file, `${total} places in all (300 to 1000)`);
  for (const tz of [...diceOffsets].sort((a, b) => a - b)) {
    if ((perOffset.get(tz) || 0) < 2) fail(file, `offset ${tz} has a dice city but ${perOffset.get(tz) || 0} starter places`);
  }
}

function checkEvents() {
  const file = 'events.json';
  const doc = load(file);
  if (!doc) return;
  if (!Array.isArray(doc.events)) return fail(file, 'events is not an array');
  if (!('last_updated' in doc)) fail(file, 'no last_updated');
  const ids = new Set();
  for (const e of doc.events) {
    const where = String(e?.id);
    if (typeof e?.id !== 'string' || !e.id) fail(file, 'an event without id');
    if (ids.has(e.id)) fail(file, `${where}: duplicate id`);
    ids.add(e.id);
    for (const k of ['name', 'region']) if (typeof e[k] !== 'string' || !e[k].trim()) fail(file, `${where}: no ${k}`);
    const dates = ['start_date', 'end_date'].map((k) =>
      typeof e[k] === 'string' && /([+-]\d{2}:\d{2}|Z)$/.test(e[k]) ? Date.parse(e[k]) : NaN);
    if (dates.some(Number.isNaN)) fail(file, `${where}: start_date/end_date must be ISO 8601 with an offset`);
    else if (dates[0] > dates[1]) fail(file, `${where}: ends before it starts`);
    if (!isNum(e.timezone_offset) || Math.abs(e.timezone_offset) > 14) fail(file, `${where}: timezone_offset out of −14…14`);
    for (const s of e.spots || []) {
      if (!validLatLng(s?.lat, s?.lng)) fail(file, `${where}: a spot with an invalid position`);
    }
  }
  if (doc.current_event !== null && doc.current_event !== undefined && !ids.has(doc.current_event)) {
    fail(file, `current_event ${doc.current_event} is not an event`);
  }
}

const CITY_CATEGORY = /^[a-z][a-z0-9_-]{0,31}$/;

function checkCityWalks() {
  const file = 'city_walk_areas.json';
  const cat = load(file);
  if (!cat) return;
  const categories = new Set();
  let count = 0;
  for (const [key, c] of Object.entries(cat)) {
    count += 1;
    const hs = c?.hotspots;
    if (typeof c?.name !== 'string' || !c.name.trim()) fail(file, `${key}: no name`);
    if (typeof c?.label !== 'string' || !c.label.trim()) fail(file, `${key}: no label`);
    if (!CITY_CATEGORY.test(c?.category ?? '')) fail(file, `${key}: invalid category`);
    else categories.add(c.category);
    if (!/^[A-Z]{2}$/.test(c?.countryCode ?? '') || c.countryCode === 'CN') fail(file, `${key}: invalid or excluded countryCode`);
    if (!Array.isArray(hs) || hs.length < 8 || hs.length > 100) {
      fail(file, `${key}: needs 8 to 100 hotspots`);
      continue;
    }
    if (!hs.every((h) => Array.isArray(h) && validLatLng(h[0], h[1]) && typeof h[2] === 'string' && h[2].trim())) {
      fail(file, `${key}: every hotspot is [lat, lng, label] with a valid position`);
      continue;
    }
    const centre = Array.isArray(c.center) && validLatLng(c.center[0], c.center[1])
      ? c.center
      : [hs.reduce((s, h) => s + h[0], 0) / hs.length, hs.reduce((s, h) => s + h[1], 0) / hs.length];
    const seen = new Map();
    hs.forEach((h, i) => {
      const d = haversineM(centre[0], centre[1], h[0], h[1]);
      if (d > 25000) fail(file, `${key}: ${h[2]} is ${(d / 1000).toFixed(1)} km from the city's centre (at most 25)`);
      if (i > 0) {
        const step = haversineM(hs[i - 1][0], hs[i - 1][1], h[0], h[1]);
        if (step > 5000) fail(file, `${key}: ${hs[i - 1][2]} → ${h[2]} is ${(step / 1000).toFixed(1)} km (at most 5)`);
      }
      const point = `${h[0].toFixed(5)},${h[1].toFixed(5)}`;
      if (seen.has(point)) fail(file, `${key}: ${h[2]} repeats the point of ${seen.get(point)}`);
      seen.set(point, h[2]);
    });
    if (!isNum(c.tz)) {
      fail(file, `${key}: tz is not a number`);
      continue;
    }
    const std = zoneStandard(file, key, c.timeZone);
    if (std !== null && std !== c.tz) fail(file, `${key}: tz ${c.tz} is not ${c.timeZone}'s standard offset ${std}`);
    checkOffsetAtPosition(file, key, centre[0], centre[1], c.tz);
  }
  if (count < 60) fail(file, `only ${count} cities (at least 60)`);
  if (categories.size < 3) fail(file, `only ${categories.size} categories (at least 3)`);
}

// Problems of a park's footpath network, empty when it is usable for walks.
function networkProblems(park) {
  const net = park.walk_network;
  const out = [];
  const nodes = Array.isArray(net?.nodes) ? net.nodes : [];
  const edges = Array.isArray(net?.edges) ? net.edges : [];
  if (nodes.length < 20) out.push(`${nodes.length} nodes (at least 20)`);
  if (edges.length === 0) out.push('no edges');
  if (!nodes.every((n) => Array.isArray(n) && validLatLng(n[0], n[1]))) {
    out.push('a node is not a valid [lat, lng]');
    return out;
  }
  nodes.forEach((n, i) => {
    const d = haversineM(park.lat, park.lng, n[0], n[1]);
    if (d > 1500) out.push(`node ${i} is ${Math.round(d)} m from the park's position (at most 1500)`);
  });
  const adjacency = nodes.map(() => []);
  for (const e of edges) {
    const [i, j] = Array.isArray(e) ? e : [];
    if (!Number.isInteger(i) || !Number.isInteger(j) || i === j || i < 0 || j < 0 || i >= nodes.length || j >= nodes.length) {
      out.push(`invalid edge ${JSON.stringify(e)}`);
      continue;
    }
    const len = haversineM(nodes[i][0], nodes[i][1], nodes[j][0], nodes[j][1]);
    if (len > 150) out.push(`edge ${i}-${j} is ${Math.round(len)} m (at most 150)`);
    adjacency[i].push(j);
    adjacency[j].push(i);
  }
  if (nodes.length) {
    const reached = new Set([0]);
    const stack = [0];
    while (stack.length) {
      for (const next of adjacency[stack.pop()]) {
        if (!reached.has(next)) {
          reached.add(next);
          stack.push(next);
        }
      }
    }
    if (reached.size !== nodes.length) out.push(`not one connected graph (${reached.size} of ${nodes.length} nodes reachable)`);
  }
  return out;
}

function checkThemeParks() {
  const file = 'theme_parks.json';
  const cat = load(file);
  if (!cat) return;
  if (!cat.categories || typeof cat.categories !== 'object') fail(file, 'no categories object');
  if (!Array.isArray(cat.cityWalkCategories) || cat.cityWalkCategories.length < 4) fail(file, 'cityWalkCategories needs at least 4 entries');
  const parks = Array.isArray(cat.parks) ? cat.parks : [];
  if (parks.length < 40) fail(file, `only ${parks.length} parks (at least 40)`);
  const ids = new Set();
  let networks = 0;
  for (const p of parks) {
    const where = String(p?.id);
    if (typeof p?.id !== 'string' || !p.id) fail(file, 'a park without id');
    if (ids.has(p.id)) fail(file, `${where}: duplicate id`);
    ids.add(p.id);
    for (const k of ['name', 'name_en', 'category', 'country', 'flag', 'description']) {
      if (typeof p[k] !== 'string' || !p[k].trim()) fail(file, `${where}: no ${k}`);
    }
    if (p.category && cat.categories && !(p.category in cat.categories)) fail(file, `${where}: category ${p.category} not in categories`);
    if (!validLatLng(p.lat, p.lng)) {
      fail(file, `${where}: invalid position`);
      continue;
    }
    if (!isNum(p.tz)) fail(file, `${where}: tz is not a number`);
    else checkOffsetAtPosition(file, where, p.lat, p.lng, p.tz, true);
    if (p.walk_network !== undefined) {
      const issues = networkProblems(p);
      for (const issue of issues) fail(file, `${where}: walk_network ${issue}`);
      if (issues.length === 0) networks += 1;
      if (issues.length && p.verifiedBoundary === true) fail(file, `${where}: verifiedBoundary true on a failing network`);
    } else if (p.verifiedBoundary === true) {
      fail(file, `${where}: verifiedBoundary true without a walk_network`);
    }
    if (p.verifiedBoundary !== undefined && typeof p.verifiedBoundary !== 'boolean') fail(file, `${where}: verifiedBoundary is not a boolean`);
  }
  if (networks < 10) fail(file, `only ${networks} parks with a sound walk_network (at least 10)`);
}

if (!existsSync(dataDir)) {
  console.error(`data folder not found: ${dataDir}`);
  process.exit(2);
}
if (zoneAtPosition(25.0478, 121.5319) === null) {
  notes.push('geo-tz is not installed (npm ci in scripts/data): offsets are not checked against positions');
}
checkTotalSize();
checkSourcesListed();
checkCredits();
checkAirports();
const tagCatalog = load('poi_tags.json');
const diceOffsets = checkDiceCities();
checkStarterPois(tagCatalog, diceOffsets);
checkEvents();
checkCityWalks();
checkThemeParks();

for (const n of notes) console.log(`  note: ${n}`);
for (const p of problems) console.log(`  ✗ ${p}`);
console.log(`data quality: ${checkedFiles} files checked, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
