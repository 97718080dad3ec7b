// The hand-curated catalogs: the committed JSON must be what the readable
// sources generate, and the generator must refuse the faults a hand edit of
// those sources brings in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { buildNetwork, haversineM, parseCityWalks, parseThemeParks } from '../../scripts/data/curated-lib.mjs';

const root = resolve(import.meta.dirname, '../..');

test('the committed catalogs match their curated sources', () => {
  const r = spawnSync(process.execPath, [join(root, 'scripts/data/build-curated.mjs'), '--check'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

// Eight landmarks 500 m apart going north from central Taipei.
function landmarks(count = 8) {
  return Array.from({ length: count }, (_, i) => `${(25.03 + i * 0.0045).toFixed(5)}, 121.56000, 地標${i}`);
}

function cities({ header = '= taipei | 台北 | 市區 | metropolis | TW | Asia/Taipei', lines = landmarks() } = {}) {
  const others = [
    '= kyoto | 京都 | 東山 | historic | JP | Asia/Tokyo',
    ...Array.from({ length: 8 }, (_, i) => `${(35.0 + i * 0.004).toFixed(4)}, 135.7700, 點${i}`),
    '= jiufen | 九份 | 老街 | rural | TW | Asia/Taipei',
    ...Array.from({ length: 8 }, (_, i) => `${(25.1 + i * 0.002).toFixed(4)}, 121.8400, 點${i}`),
  ];
  return [header, ...lines, ...others].join('\n');
}

test('a sound city table gives the standard offset of each zone', () => {
  const parsed = parseCityWalks(cities());
  assert.deepEqual(Object.keys(parsed), ['taipei', 'kyoto', 'jiufen']);
  assert.equal(parsed.taipei.tz, 8);
  assert.equal(parsed.kyoto.tz, 9);
  assert.deepEqual(parsed.taipei.hotspots[0], [25.03, 121.56, '地標0']);
  // A zone with summer time keeps its winter offset.
  const ny = parseCityWalks(cities({ header: '= nyc | 紐約 | 曼哈頓 | metropolis | US | America/New_York', lines: landmarks().map((l) => l.replace('121.56000', '-73.98000').replace('25.', '40.')) }));
  assert.equal(ny.nyc.tz, -5);
});

test('the city table refuses what breaks a walk', () => {
  const far = landmarks();
  far[4] = '25.20000, 121.56000, 太遠';
  const dup = landmarks();
  dup[5] = dup[4].replace('地標4', '重複');
  const cases = [
    [{ lines: landmarks(7) }, /7 landmarks, needs 8 to 100/],
    [{ lines: far }, /is \d+ m \(limit 5000\)/],
    [{ lines: dup }, /are the same point/],
    [{ header: '= taipei | 台北 | 市區 | metropolis | TW | Asia/Taipai' }, /unknown time zone Asia\/Taipai/],
    [{ header: '= shanghai | 上海 | 外灘 | metropolis | CN | Asia/Shanghai' }, /mainland China/],
    [{ header: '= taipei | 台北 | 市區 | Metropolis | TW | Asia/Taipei' }, /category Metropolis/],
    [{ header: '= taipei | 台北 | 市區 | metropolis | TWN | Asia/Taipei' }, /not two capital letters/],
    [{ lines: ['25.03, 121.56'] }, /latitude, longitude, label/],
  ];
  for (const [input, message] of cases) assert.throws(() => parseCityWalks(cities(input)), message, JSON.stringify(input));
  assert.throws(() => parseCityWalks(cities().replace(/\| rural \|/, '| metropolis |').replace(/\| historic \|/, '| metropolis |')), /at least three/);
});

test('a drawn walkway is split so that no edge exceeds the split length', () => {
  const points = new Map([['a', [35.0, 139.0]], ['b', [35.0, 139.0 + 450 / (111195 * Math.cos((35 * Math.PI) / 180))]], ['c', [35.001, 139.0]]]);
  const net = buildNetwork(points, [['a', 'b'], ['a', 'c']]);
  // 450 m in five pieces of 90 m, 111 m in two pieces.
  assert.equal(net.nodes.length, 3 + 4 + 1);
  for (const [i, j] of net.edges) {
    assert.ok(haversineM(...net.nodes[i], ...net.nodes[j]) <= 100, `edge ${i}-${j}`);
  }
  assert.equal(net.edges.length, 7);
});

function park(body, position = '35.0, 139.0') {
  return [
    'category amusement | 主題樂園 | 🎢',
    `= test_park | 測試樂園 | Test Park | amusement | 日本 | JP | Asia/Tokyo | ${position}`,
    '> 說明。',
    ...body,
  ].join('\n');
}

// A 2.1 km ring of 21 points round the park's position.
const ring = [
  ...Array.from({ length: 21 }, (_, i) => {
    const a = (i / 21) * 2 * Math.PI;
    return `at p${i} ${Math.round(330 * Math.sin(a))}, ${Math.round(330 * Math.cos(a))}`;
  }),
  `way ${Array.from({ length: 21 }, (_, i) => `p${i}`).join(' ')} p0`,
];

test('a sound park gets its flag, offset and a verified network', () => {
  const [p] = parseThemeParks(park([...ring, 'verified'])).parks;
  assert.equal(p.flag, '🇯🇵');
  assert.equal(p.tz, 9);
  assert.equal(p.verifiedBoundary, true);
  assert.equal(p.walk_network.nodes.length, 21);
  assert.equal(p.walk_network.edges.length, 21);
  const [plain] = parseThemeParks(park([])).parks;
  assert.equal(plain.verifiedBoundary, false);
  assert.equal(plain.walk_network, undefined);
});

test('the park table refuses networks that a walk cannot use', () => {
  const cases = [
    [['at a 0, 0', 'at b 50, 0', 'way a b'], /2 nodes, needs 20/],
    [[...ring, 'at x 600, 600', 'at y 650, 600', 'way x y'], /not connected/],
    [[...ring, 'at far 0, 1600', 'way p0 far'], /lies 1600 m from the park's position/],
    [[...ring, 'at lonely 10, 10'], /points on no way: lonely/],
    [['verified'], /verified without a network/],
    [[...ring, 'way p0 nowhere'], /unknown point nowhere/],
  ];
  for (const [body, message] of cases) assert.throws(() => parseThemeParks(park(body)), message, body.at(-1));
});
