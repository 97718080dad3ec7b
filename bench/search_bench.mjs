// Place search speed: builds the index from the shipped gazetteer plus a
// catalog-sized set of extra places, then times queries as a user types them
// (every prefix of each word). Goal: under 50 ms for any query.
//
//   node bench/search_bench.mjs

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeEntry, PlaceIndex, parseGazetteer, worldEntries } from '../resources/static/js/places.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const text = fs.readFileSync(path.join(root, 'resources', 'static', 'data', 'places.tsv'), 'utf8');

let t = performance.now();
const places = parseGazetteer(text);
const index = new PlaceIndex();
index.setSource('world', worldEntries(places));
// Stand-ins for the catalogs (about the size of an airport list).
index.setSource('catalog', places.slice(0, 5000).map((p, i) => makeEntry({
  name: `${p.name} 機場 ${i}`, sub: '機場', kind: 'catalog', lat: p.lat, lng: p.lng, keys: [`X${i}`],
})));
const buildMs = performance.now() - t;

const words = ['taipei', 'sao paulo', 'new york', 'springfield', 'kaohsiung', 'zürich', '機場', 'x', 'tokyo',
  'los angeles', 'jp', '日本', 'qqqqqq', 'a', 'san', 'frankfurt am main'];
const queries = words.flatMap((w) => [...w].map((_, i) => w.slice(0, i + 1)));
for (const q of queries.slice(0, 20)) index.search(q); // warm-up
const times = [];
for (let round = 0; round < 5; round += 1) {
  for (const q of queries) {
    t = performance.now();
    index.search(q);
    times.push(performance.now() - t);
  }
}
times.sort((a, b) => a - b);
const at = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
const mean = times.reduce((a, b) => a + b, 0) / times.length;
console.log(`place search: ${index.entries.length} places, index built in ${buildMs.toFixed(1)} ms`);
console.log(`${times.length} queries: mean ${mean.toFixed(2)} ms, median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${times.at(-1).toFixed(2)} ms (goal < 50 ms)`);
if (times.at(-1) >= 50) process.exitCode = 1;
