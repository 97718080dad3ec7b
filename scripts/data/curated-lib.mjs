// Parsers and rule checks for the hand-curated catalogs (city walks, theme
// parks). Shared by the generator and by the network renderer.

import { haversineM, standardOffset, zoneExists } from './lib/geo.mjs';

export { haversineM };

export const CITY_RULES = {
  minHotspots: 8,
  maxHotspots: 100,
  maxLegM: 5000, // consecutive landmarks
  maxFromCentreM: 25000, // every landmark from the mean of the city's landmarks
  minSeparationM: 30, // two landmarks closer than this are the same point
};

export const NETWORK_RULES = {
  minNodes: 20,
  maxEdgeM: 150,
  splitEdgeM: 100, // longer drawn segments get intermediate nodes
  maxFromParkM: 1500,
};

const CATEGORY_RE = /^[a-z][a-z0-9_-]{0,31}$/;
const COUNTRY_RE = /^[A-Z]{2}$/;

// The zone's standard (non-summer) offset in hours, from the system's IANA
// database; throws for a name the database does not hold.
export function standardOffsetHours(zone) {
  if (!zoneExists(zone)) throw new Error(`unknown time zone ${zone}`);
  return standardOffset(zone);
}

export function flagFor(countryCode) {
  return String.fromCodePoint(...[...countryCode].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
}

function parseLatLng(text, where) {
  const m = text.match(/^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/);
  if (!m) throw new Error(`${where}: expected "latitude, longitude"`);
  const lat = Number(m[1]);
  const lng = Number(m[2]);
  if (!(lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180)) throw new Error(`${where}: coordinate out of range`);
  return [lat, lng];
}

function headerFields(line, count, where) {
  const fields = line.slice(1).split('|').map((f) => f.trim());
  if (fields.length !== count || fields.some((f) => f === '')) {
    throw new Error(`${where}: a header needs ${count} non-empty fields separated by " | "`);
  }
  return fields;
}

function* contentLines(text) {
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (line === '' || line.startsWith('#')) continue;
    yield [line, `line ${i + 1}`];
  }
}

function checkCountryZone(cc, zone, where) {
  if (!COUNTRY_RE.test(cc)) throw new Error(`${where}: country code ${cc} is not two capital letters`);
  if (cc === 'CN') throw new Error(`${where}: places in mainland China are not shipped`);
  try {
    return standardOffsetHours(zone);
  } catch (err) {
    throw new Error(`${where}: ${err.message}`);
  }
}

// Checks one city's landmarks; throws with the city key and the offending
// landmark.
export function checkCityHotspots(key, hotspots) {
  const r = CITY_RULES;
  if (hotspots.length < r.minHotspots || hotspots.length > r.maxHotspots) {
    throw new Error(`${key}: ${hotspots.length} landmarks, needs ${r.minHotspots} to ${r.maxHotspots}`);
  }
  const cLat = hotspots.reduce((s, h) => s + h[0], 0) / hotspots.length;
  const cLng = hotspots.reduce((s, h) => s + h[1], 0) / hotspots.length;
  hotspots.forEach((h, i) => {
    if (typeof h[2] !== 'string' || h[2].trim() === '' || [...h[2]].length > 200) {
      throw new Error(`${key}: landmark ${i + 1} needs a label of 1 to 200 characters`);
    }
    const fromCentre = haversineM(cLat, cLng, h[0], h[1]);
    if (fromCentre > r.maxFromCentreM) {
      throw new Error(`${key}: ${h[2]} lies ${Math.round(fromCentre)} m from the city's centre (limit ${r.maxFromCentreM})`);
    }
    if (i > 0) {
      const p = hotspots[i - 1];
      const leg = haversineM(p[0], p[1], h[0], h[1]);
      if (leg > r.maxLegM) throw new Error(`${key}: ${p[2]} → ${h[2]} is ${Math.round(leg)} m (limit ${r.maxLegM})`);
    }
    for (let j = 0; j < i; j++) {
      const d = haversineM(hotspots[j][0], hotspots[j][1], h[0], h[1]);
      if (d < r.minSeparationM) throw new Error(`${key}: ${hotspots[j][2]} and ${h[2]} are the same point (${Math.round(d)} m apart)`);
    }
  });
}

export function parseCityWalks(text) {
  const cities = {};
  let current = null;
  for (const [line, where] of contentLines(text)) {
    if (line.startsWith('=')) {
      const [key, name, label, category, countryCode, timeZone] = headerFields(line, 6, where);
      if (!CATEGORY_RE.test(key)) throw new Error(`${where}: city key ${key} must be lower-case letters, digits, _ or -`);
      if (cities[key]) throw new Error(`${where}: city ${key} appears twice`);
      if (!CATEGORY_RE.test(category)) throw new Error(`${where}: category ${category} is not a valid id`);
      const tz = checkCountryZone(countryCode, timeZone, where);
      current = { name, label, category, countryCode, timeZone, tz, hotspots: [] };
      cities[key] = current;
      continue;
    }
    if (!current) throw new Error(`${where}: a landmark before the first city header`);
    const m = line.match(/^(-?[\d.]+\s*,\s*-?[\d.]+)\s*,\s*(.+)$/);
    if (!m) throw new Error(`${where}: expected "latitude, longitude, label"`);
    const [lat, lng] = parseLatLng(m[1], where);
    current.hotspots.push([lat, lng, m[2].trim()]);
  }
  for (const [key, city] of Object.entries(cities)) checkCityHotspots(key, city.hotspots);
  const categories = new Set(Object.values(cities).map((c) => c.category));
  if (categories.size < 3) throw new Error(`only ${categories.size} categories; at least three are needed`);
  return cities;
}

// Builds a park's footpath graph from named points and the ways drawn
// through them. A drawn segment longer than the split length gets evenly
// spaced intermediate nodes, so every edge stays short.
export function buildNetwork(points, ways, where = 'network') {
  const nodes = [];
  const index = new Map();
  const nodeOf = (name) => {
    if (!points.has(name)) throw new Error(`${where}: way uses unknown point ${name}`);
    if (!index.has(name)) {
      index.set(name, nodes.length);
      nodes.push(points.get(name));
    }
    return index.get(name);
  };
  const edges = [];
  const seen = new Set();
  const addEdge = (a, b) => {
    const id = a < b ? `${a}-${b}` : `${b}-${a}`;
    if (a === b || seen.has(id)) return;
    seen.add(id);
    edges.push([a, b]);
  };
  for (const way of ways) {
    if (way.length < 2) throw new Error(`${where}: a way needs at least two points`);
    let prev = nodeOf(way[0]);
    for (const name of way.slice(1)) {
      const next = nodeOf(name);
      const [aLat, aLng] = nodes[prev];
      const [bLat, bLng] = nodes[next];
      const pieces = Math.ceil(haversineM(aLat, aLng, bLat, bLng) / NETWORK_RULES.splitEdgeM);
      let from = prev;
      for (let k = 1; k < pieces; k++) {
        const t = k / pieces;
        nodes.push([round6(aLat + (bLat - aLat) * t), round6(aLng + (bLng - aLng) * t)]);
        addEdge(from, nodes.length - 1);
        from = nodes.length - 1;
      }
      addEdge(from, next);
      prev = next;
    }
  }
  const unused = [...points.keys()].filter((n) => !index.has(n));
  if (unused.length) throw new Error(`${where}: points on no way: ${unused.join(', ')}`);
  return { nodes, edges };
}

const METRES_PER_DEGREE = (Math.PI / 180) * 6371000;

export function offsetPosition(lat, lng, eastM, northM) {
  const dLat = northM / METRES_PER_DEGREE;
  const dLng = eastM / (METRES_PER_DEGREE * Math.cos((lat * Math.PI) / 180));
  return [round6(lat + dLat), round6(lng + dLng)];
}

function round6(x) {
  return Math.round(x * 1e6) / 1e6;
}

// The walkway rules a shipped network must pass; returns a list of problems.
export function networkProblems(network, parkLat, parkLng) {
  const problems = [];
  const { nodes, edges } = network;
  if (nodes.length < NETWORK_RULES.minNodes) problems.push(`${nodes.length} nodes, needs ${NETWORK_RULES.minNodes}`);
  if (edges.length === 0) problems.push('no edges');
  nodes.forEach(([lat, lng], i) => {
    const d = haversineM(parkLat, parkLng, lat, lng);
    if (d > NETWORK_RULES.maxFromParkM) problems.push(`node ${i} lies ${Math.round(d)} m from the park's position`);
  });
  const adj = nodes.map(() => []);
  for (const [a, b] of edges) {
    if (!(a in nodes) || !(b in nodes) || a === b) {
      problems.push(`edge ${a}-${b} is invalid`);
      continue;
    }
    const d = haversineM(nodes[a][0], nodes[a][1], nodes[b][0], nodes[b][1]);
    if (d > NETWORK_RULES.maxEdgeM) problems.push(`edge ${a}-${b} is ${Math.round(d)} m`);
    adj[a].push(b);
    adj[b].push(a);
  }
  const reached = new Set([0]);
  const stack = [0];
  while (stack.length) for (const n of adj[stack.pop()]) if (!reached.has(n)) reached.add(n), stack.push(n);
  if (nodes.length && reached.size !== nodes.length) problems.push(`${nodes.length - reached.size} nodes are not connected to node 0`);
  return problems;
}

export function parseThemeParks(text) {
  const catalog = { categories: {}, cityWalkCategories: [], parks: [] };
  let park = null;
  const finish = () => {
    if (!park) return;
    const { points, ways, verified, where } = park.draft;
    delete park.draft;
    if (!park.description) throw new Error(`${where}: park ${park.id} has no description`);
    if (ways.length) {
      park.walk_network = buildNetwork(points, ways, `${where} (${park.id})`);
      const problems = networkProblems(park.walk_network, park.lat, park.lng);
      if (problems.length) throw new Error(`${where} (${park.id}): ${problems.join('; ')}`);
    } else if (points.size) {
      throw new Error(`${where} (${park.id}): points without ways`);
    }
    if (verified && !park.walk_network) throw new Error(`${where} (${park.id}): verified without a network`);
    park.verifiedBoundary = verified;
    // verifiedBoundary before the network keeps the park's scalar fields together.
    if (park.walk_network) {
      const net = park.walk_network;
      delete park.walk_network;
      park.walk_network = net;
    }
    catalog.parks.push(park);
    park = null;
  };
  for (const [line, where] of contentLines(text)) {
    const [word, ...rest] = line.split(/\s+/);
    const tail = line.slice(word.length).trim();
    if (word === 'category') {
      const [id, label, icon] = tail.split('|').map((f) => f.trim());
      if (!CATEGORY_RE.test(id) || !label || !icon) throw new Error(`${where}: category needs "id | label | icon"`);
      catalog.categories[id] = { label, icon };
    } else if (word === 'walkcategory') {
      const [id, label, icon, kind, order] = tail.split('|').map((f) => f.trim());
      if (!CATEGORY_RE.test(id) || !['city', 'theme_park'].includes(kind) || !/^\d+$/.test(order)) {
        throw new Error(`${where}: walkcategory needs "id | label | icon | city or theme_park | order"`);
      }
      if ([...label].length > 40 || [...icon].length > 8) throw new Error(`${where}: label or icon too long`);
      catalog.cityWalkCategories.push({ id, label, icon, kind, order: Number(order) });
    } else if (line.startsWith('=')) {
      finish();
      const [id, name, nameEn, category, country, cc, zone, pos] = headerFields(line, 8, where);
      if (!CATEGORY_RE.test(id)) throw new Error(`${where}: park id ${id} must be lower-case letters, digits, _ or -`);
      if (catalog.parks.some((p) => p.id === id)) throw new Error(`${where}: park ${id} appears twice`);
      if (!catalog.categories[category]) throw new Error(`${where}: unknown park category ${category}`);
      const tz = checkCountryZone(cc, zone, where);
      const [lat, lng] = parseLatLng(pos, where);
      park = {
        id, name, name_en: nameEn, category, country, flag: flagFor(cc), tz, timeZone: zone, lat, lng,
        description: '',
        draft: { points: new Map(), ways: [], verified: false, where },
      };
    } else if (!park) {
      throw new Error(`${where}: unexpected line before the first park`);
    } else if (word === '>') {
      park.description = (park.description ? park.description + ' ' : '') + tail;
    } else if (word === 'pt') {
      const name = rest[0];
      if (!name || park.draft.points.has(name)) throw new Error(`${where}: point needs a new name`);
      park.draft.points.set(name, parseLatLng(tail.slice(name.length), where));
    } else if (word === 'at') {
      // Drawn in metres east and north of the park's position.
      const name = rest[0];
      if (!name || park.draft.points.has(name)) throw new Error(`${where}: point needs a new name`);
      const m = tail.slice(name.length).match(/^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/);
      if (!m) throw new Error(`${where}: expected "at NAME east_m, north_m"`);
      park.draft.points.set(name, offsetPosition(park.lat, park.lng, Number(m[1]), Number(m[2])));
    } else if (word === 'way') {
      park.draft.ways.push(rest);
    } else if (word === 'verified') {
      park.draft.verified = true;
    } else {
      throw new Error(`${where}: unknown line "${word}"`);
    }
  }
  finish();
  if (catalog.parks.length === 0) throw new Error('no parks');
  return catalog;
}
