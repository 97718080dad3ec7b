// The page's coordinate-list reader must give what the server's gives, so the
// preview a user sees matches the walk that starts.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  customWalkLength, dedupeAdjacent, parseCoordList, routeProgress, stepFrom,
} from '../../resources/static/js/coords.js';

describe('parseCoordList', () => {
  const cases = [
    ['mixed signs and commas',
      '-6.1417784,106.7896535\n\u22126.1407952,106.7899914\n\u20136.14, 106.79\n(25.0330, 121.5654)\n25.0331\uFF0C121.5655',
      [[-6.1417784, 106.7896535], [-6.1407952, 106.7899914], [-6.14, 106.79], [25.033, 121.5654], [25.0331, 121.5655]]],
    ['em dash and full-width hyphen signs', '\u20141.5,\uFF0D2.5', [[-1.5, -2.5]]],
    ['degree sign breaks the pair', '25.033°N, 121.565°E', []],
    ['out of range', '999,999', []],
    ['a refused match consumes its text', '100,25,121', []],
    ['pairs do not overlap', '1,2,3,4', [[1, 2], [3, 4]]],
    ['full-width digits and ideographic space', '\uFF12\uFF15.\uFF10\u3000\uFF0C\u00A0\u0661\u0662\u0661.5', [[25, 121.5]]],
    ['digits of another script by value', '\u0967\u0968.\u0969, \u0AE7\u0AE8', [[12.3, 12]]],
    ['pair across a line break', '25.1,\n121.2', [[25.1, 121.2]]],
    ['next line and thin spaces are white space', '1\u0085,\u20092', [[1, 2]]],
    ['a byte-order mark is not white space', '1\uFEFF,2', []],
    ['bounds included', '90,180 -90,-180', [[90, 180], [-90, -180]]],
    ['point needs digits after it', '25.,121', []],
    ['words and emoji around', '📍 台北 101：25.0340, 121.5645 （到了）', [[25.034, 121.5645]]],
    ['empty', '', []],
  ];
  for (const [name, text, expected] of cases) {
    test(name, () => {
      assert.deepEqual(parseCoordList(text).map((p) => [p.lat, p.lng]), expected);
    });
  }
});

test('dedupeAdjacent drops only adjacent repeats', () => {
  const a = { lat: 25, lng: 121 };
  const b = { lat: 25.001, lng: 121 };
  const nearA = { lat: 25 + 5e-8, lng: 121 - 5e-8 };
  assert.deepEqual(dedupeAdjacent([a, nearA, b, a]), [a, b, a]);
});

test('customWalkLength follows the loop expansion', () => {
  assert.equal(customWalkLength(3, 3), 7);   // A B C B C B C
  assert.equal(customWalkLength(4, 2), 7);   // A B C A B C A
  assert.equal(customWalkLength(3, 0), 3);
});

test('routeProgress measures along the route', () => {
  const route = [{ lat: 0, lng: 0 }, { lat: 0, lng: 0.01 }, { lat: 0.01, lng: 0.01 }];
  const half = routeProgress(route, { lat: 0, lng: 0.005 });
  assert.ok(Math.abs(half.fraction - 0.25) < 0.01, `fraction ${half.fraction}`);
  assert.equal(half.segment, 1);
  const end = routeProgress(route, { lat: 0.01, lng: 0.01 });
  assert.ok(Math.abs(end.fraction - 1) < 1e-9);
});

test('stepFrom moves like the joystick worker', () => {
  const north = stepFrom({ lat: 25, lng: 121 }, 0, 5);
  assert.ok(Math.abs(north.lat - (25 + 5 / 111000)) < 1e-12);
  const east = stepFrom({ lat: 60, lng: 0 }, 90, 2.5);
  assert.ok(Math.abs(east.lng - 2.5 / (111000 * 0.5)) < 1e-9);
  const wrap = stepFrom({ lat: 0, lng: 179.99999 }, 90, 5);
  assert.ok(wrap.lng < -179.9999);
});
