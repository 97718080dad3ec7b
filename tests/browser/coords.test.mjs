// The page's coordinate-list reader must give what the server's gives, so the
// preview a user sees matches the walk that starts.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import {
  customWalkLength, dedupeAdjacent, parseCoordList, routeProgress, stepFrom,
} from '../../resources/static/js/coords.js';

// The same table is read by the C++ suite (tests/engine/coord_parser_test.cpp).
const { cases } = JSON.parse(readFileSync(new URL('../fixtures/coord_list_cases.json', import.meta.url), 'utf8'));

describe('parseCoordList', () => {
  for (const { why, text, expected } of cases) {
    test(why, () => {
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
