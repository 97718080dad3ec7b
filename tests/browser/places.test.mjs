// Place search without network: ranking of names from several sources and
// positions read from pasted map links.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fold, locationFromText, makeEntry, PlaceIndex, parseGazetteer, worldEntries } from '../../resources/static/js/places.js';

const GAZETTEER = `# comment
Tokyo\tJP\t35.6895\t139.6917
São Paulo\tBR\t-23.5475\t-46.6361
Taipei\tTW\t25.0478\t121.5319
New Taipei\tTW\t25.062\t121.457
Springfield\tUS\t39.8017\t-89.6437
Springfield\tUS\t37.2153\t-93.2982
Broken\tXX\tnot-a-number\t1
`;

function index() {
  const idx = new PlaceIndex();
  idx.setSource('world', worldEntries(parseGazetteer(GAZETTEER)));
  idx.setSource('favorites', [makeEntry({ name: '台北 101', kind: 'favorite', lat: 25.0340, lng: 121.5645 })]);
  idx.setSource('parks', [makeEntry({ name: '東京迪士尼樂園', kind: 'catalog', lat: 35.6329, lng: 139.8804, keys: ['Tokyo Disneyland'] })]);
  return idx;
}

describe('PlaceIndex.search', () => {
  const cases = [
    ['a whole name before a longer one', 'taipei', ['Taipei', 'New Taipei']],
    ['accents and case do not matter', 'SAO PAULO', ['São Paulo']],
    ['a word inside a name', 'taipei', ['Taipei', 'New Taipei']],
    ['the name of the source wins over a longer catalog name', 'tokyo', ['Tokyo', '東京迪士尼樂園']],
    ['Chinese names of favorites and catalogs', '台北', ['台北 101']],
    ['a country name finds its places', '台灣', ['Taipei', 'New Taipei']],
    ['same names keep the source order', 'springfield', ['Springfield', 'Springfield']],
    ['nothing for nonsense', 'qqqq', []],
    ['an unreadable row is skipped', 'broken', []],
  ];
  const idx = index();
  for (const [name, query, expected] of cases) {
    test(name, () => assert.deepEqual(idx.search(query).map((e) => e.name), expected));
  }
  test('the limit keeps the best matches', () => {
    // Equal matches: a catalog place before a city, cities in population order.
    assert.deepEqual(idx.search('t', 3).map((e) => e.name), ['東京迪士尼樂園', 'Tokyo', 'Taipei']);
  });
});

test('fold makes full-width and accented text plain', () => {
  assert.equal(fold('  Ｔａｉｐｅｉ   Zürich '), 'taipei zurich');
});

describe('locationFromText', () => {
  const cases = [
    ['a coordinate pair', '25.0330, 121.5654', [25.033, 121.5654]],
    ['a pair inside other text', '台北 101：25.0340，121.5645', [25.034, 121.5645]],
    ['a map link with @', 'https://www.google.com/maps/place/Taipei+101/@25.0339639,121.5644722,17z/data=x', [25.0339639, 121.5644722]],
    ['a map link with a place pin', 'https://www.google.com/maps/place/X/@25.03,121.56,17z/data=!3m1!4b1!4m6!3m5!8m2!3d25.0339!4d121.5644', [25.0339, 121.5644]],
    ['a query link', 'https://maps.google.com/?q=25.0330,121.5654', [25.033, 121.5654]],
    ['an encoded comma', 'https://www.google.com/maps/search/?api=1&query=48.8584%2C2.2945', [48.8584, 2.2945]],
    ['an ll link', 'https://maps.apple.com/?ll=35.6586,139.7454&q=Tokyo%20Tower', [35.6586, 139.7454]],
    ['an OpenStreetMap marker', 'https://www.openstreetmap.org/?mlat=51.5007&mlon=-0.1246#map=17/51.5007/-0.1246', [51.5007, -0.1246]],
    ['an OpenStreetMap view', 'https://www.openstreetmap.org/#map=15/-33.8568/151.2153', [-33.8568, 151.2153]],
    ['a geo URI', 'geo:37.7749,-122.4194?z=12', [37.7749, -122.4194]],
  ];
  for (const [name, text, [lat, lng]] of cases) {
    test(name, () => {
      const found = locationFromText(text);
      assert.ok(found, 'found');
      assert.deepEqual([found.lat, found.lng], [lat, lng]);
    });
  }
  for (const text of ['Taipei', 'https://example.com/page/12', '999, 999', '']) {
    test(`nothing in ${JSON.stringify(text)}`, () => assert.equal(locationFromText(text), null));
  }
});

test('catalog answers become searchable places, and odd records are skipped', async () => {
  const { catalogEntries } = await import('../../resources/static/js/search.js');
  const dice = catalogEntries('dice', { cities: { asia: { label: '亞洲', cities: {
    taipei: { name: '台北', tz: 8, lat: [25.0, 25.1], lng: [121.5, 121.6] },
    broken: { name: '壞資料', tz: 8 },
  } } } });
  assert.deepEqual(dice.map((e) => [e.name, e.lat, e.lng]), [['台北', 25.05, 121.55]]);
  const parks = catalogEntries('parks', { parks: [{ id: 'p1', name: '東京迪士尼樂園', name_en: 'Tokyo Disneyland', country: '日本', flag: '🇯🇵', lat: 35.63, lng: 139.88 }] });
  assert.deepEqual(parks[0].keys, ['東京迪士尼樂園', 'tokyo disneyland']);
  const airports = catalogEntries('airports', { catalog: { airports: [{ code: 'TPE', name: '臺灣桃園國際機場', city: '桃園', country: '臺灣', lat: 25.0777, lng: 121.2328 }] } });
  assert.equal(airports[0].name, '臺灣桃園國際機場（TPE）');
  assert.ok(airports[0].keys.includes('tpe'));
  const idx = new PlaceIndex();
  idx.setSource('airports', airports);
  assert.equal(idx.search('TPE')[0].label, '臺灣桃園國際機場');
  assert.deepEqual(catalogEntries('citywalk', { cities: [{ key: 'tpe', name: '台北', hotspot_count: 9 }] }), []);
  assert.deepEqual(catalogEntries('unknown', {}), []);
});
