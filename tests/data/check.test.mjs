// The data quality check must catch the faults a hand edit of a catalog
// brings in. One copy of the shipped data gets one fault per rule (each in a
// different record), and the check must name every one of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '../..');
const checker = join(root, 'scripts/data/check.mjs');
const zoneLookUp = existsSync(join(root, 'scripts/data/node_modules/geo-tz'));

function runCheck(dir) {
  const r = spawnSync(process.execPath, [checker, dir], { encoding: 'utf8' });
  return { status: r.status, out: r.stdout + r.stderr };
}

// A park whose network is a 20-node west-east chain with 100 m steps centred
// on the park's position, optionally altered.
function chainPark(id, alter) {
  const lat = 35.0;
  const lng = 139.0;
  const step = 100 / (111320 * Math.cos((lat * Math.PI) / 180));
  const nodes = Array.from({ length: 20 }, (_, i) => [lat, lng + (i - 9.5) * step]);
  const edges = Array.from({ length: 19 }, (_, i) => [i, i + 1]);
  const park = {
    id, name: '測試樂園', name_en: 'Test', category: 'theme', country: '日本', flag: '🇯🇵',
    tz: 9, lat, lng, description: 'x', verifiedBoundary: true, walk_network: { nodes, edges },
  };
  alter(park);
  return park;
}

function cityWalk(alter) {
  const hotspots = Array.from({ length: 8 }, (_, i) => [25.03 + i * 0.005, 121.55, `點 ${i}`]);
  const city = { name: '台北', label: '台北', category: 'metropolis', countryCode: 'TW', timeZone: 'Asia/Taipei', tz: 8, hotspots };
  alter(city);
  return city;
}

test('the shipped data passes the quality rules', () => {
  const { status, out } = runCheck(join(root, 'resources/data'));
  assert.equal(status, 0, out);
});

test('every kind of fault is reported', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tarvolo-data-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  cpSync(join(root, 'resources/data'), dir, { recursive: true });
  const edit = (name, fn) => {
    const path = join(dir, name);
    const doc = JSON.parse(readFileSync(path, 'utf8'));
    fn(doc);
    writeFileSync(path, JSON.stringify(doc));
  };

  edit('airports.json', (c) => {
    [c.airports[0], c.airports[1]] = [c.airports[1], c.airports[0]];
  });
  edit('dice_cities.json', (c) => {
    const asia = c.asia.cities;
    asia.tokyo.lng = [asia.tokyo.lng[0] - 0.5, asia.tokyo.lng[1] + 0.5];
    asia.osaka.lat = [asia.osaka.lat[0] + 1, asia.osaka.lat[1] + 1];
    asia.seoul.tz = 8;
  });
  edit('android_starter_pois.json', (c) => {
    const list = c.groups.postcard.landmark;
    list[0].tz = 3;
    while (list.length < 17) list.push({ ...list[1], name: `${list[1].name}${list.length}` });
  });
  edit('events.json', (c) => {
    c.events.push({ id: 'e1', name: 'x', region: 'y', start_date: '2027-01-01T10:00:00', end_date: '2027-01-02T10:00:00Z', timezone_offset: 8 });
  });
  writeFileSync(join(dir, 'city_walk_areas.json'), JSON.stringify({
    far: cityWalk((c) => { c.hotspots[7] = [25.4, 121.55, '遠點']; }),
    jump: cityWalk((c) => { c.hotspots[4] = [25.03 + 4 * 0.005 + 0.06, 121.55, '跳點']; }),
    twice: cityWalk((c) => { c.hotspots[3] = [...c.hotspots[2].slice(0, 2), '重複']; }),
    clock: cityWalk((c) => { c.tz = 9; }),
  }));
  writeFileSync(join(dir, 'theme_parks.json'), JSON.stringify({
    categories: { theme: { label: '主題樂園', icon: '🎢' } },
    cityWalkCategories: [],
    parks: [
      chainPark('short', (p) => { p.walk_network.nodes.pop(); p.walk_network.edges.pop(); }),
      chainPark('split', (p) => { p.walk_network.edges.splice(9, 1); }),
      chainPark('long', (p) => { p.walk_network.nodes[19][1] += 0.001; }),
      chainPark('away', (p) => { p.lng -= 0.01; }),
      chainPark('unseen', (p) => { delete p.walk_network; }),
    ],
  }));

  const { status, out } = runCheck(dir);
  assert.equal(status, 1, out);
  const expected = [
    /airports\.json: \w{3}: not in ascending unique code order/,
    /asia\.tokyo: box is [\d.]+ km across/,
    /asia\.osaka: box does not contain the city's position/,
    /asia\.seoul: tz 8 is not Asia\/Seoul's standard offset 9/,
    /postcard\.landmark: 17 places \(at most 16 per tag key\)/,
    /events\.json: e1: start_date\/end_date must be ISO 8601 with an offset/,
    /far: 遠點 is [\d.]+ km from the city's centre/,
    /jump: 點 3 → 跳點 is [\d.]+ km \(at most 5\)/,
    /twice: 重複 repeats the point of 點 2/,
    /clock: tz 9 is not Asia\/Taipei's standard offset 8/,
    /short: walk_network 19 nodes \(at least 20\)/,
    /short: verifiedBoundary true on a failing network/,
    /split: walk_network not one connected graph \(10 of 20 nodes reachable\)/,
    /long: walk_network edge 18-19 is \d+ m \(at most 150\)/,
    /away: walk_network node \d+ is \d+ m from the park's position/,
    /unseen: verifiedBoundary true without a walk_network/,
    /only 0 parks with a sound walk_network \(at least 10\)/,
  ];
  if (zoneLookUp) expected.push(/postcard\.landmark: .*: tz 3 differs from America\/Los_Angeles/);
  for (const re of expected) assert.match(out, re);
});
