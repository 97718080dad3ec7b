// The single-coordinate box takes one clean pair or says why not: a typo
// must never become another valid place.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { parseSingleCoordinate } from '../../resources/static/js/coord_input.js';

describe('parseSingleCoordinate', () => {
  const accepted = [
    ['plain pair', '25.0330, 121.5654', [25.033, 121.5654]],
    ['no space, integers', '25,121', [25, 121]],
    ['full-width comma and blanks', '  25.0400，121.5500 ', [25.04, 121.55]],
    ['other minus signs', '\u22126.14, \u2013106.79', [-6.14, -106.79]],
    ['brackets around the pair', '(25.0330, 121.5654)', [25.033, 121.5654]],
    ['full-width digits', '\uFF12\uFF15.\uFF10, \uFF11\uFF12\uFF11', [25, 121]],
    ['bounds included', '-90, 180', [-90, 180]],
  ];
  for (const [name, text, [lat, lng]] of accepted) {
    test(`accepts ${name}`, () => {
      const r = parseSingleCoordinate(text);
      assert.equal(r.error, undefined, r.error);
      assert.deepEqual([r.lat, r.lng], [lat, lng]);
      assert.equal(r.zero, false);
    });
  }

  // Each refusal names the problem so the user can mend the typo.
  const refused = [
    ['a letter inside a number', '25.033, 12l.565', /經度「12l\.565」中有「l」/],
    ['two decimal points', '25.03.30, 121.5654', /緯度「25\.03\.30」有兩個以上的小數點/],
    ['exponents', '1e1, 1e2', /科學記號/],
    ['an upper-case exponent with a sign', '2.5E-1, 121', /科學記號/],
    ['a blank inside a number', '25 .033, 121.5', /空格/],
    ['no comma', '25.033 121.565', /用逗號分隔/],
    ['two pairs', '25.03, 121.56, 25.04, 121.57', /一次只能輸入一組座標/],
    ['a missing longitude', '25.033,', /少了經度/],
    ['a point without digits after it', '25., 121', /不是有效的數字/],
    ['a place name', '台北車站', /請輸入有效的座標.*搜尋地點/],
    ['longitude first', '121.5654, 25.033', /超出範圍/],
    ['empty', '   ', /請輸入座標/],
    ['a degree sign', '25.033°, 121.565', /「°」/],
  ];
  for (const [name, text, message] of refused) {
    test(`refuses ${name}`, () => {
      const r = parseSingleCoordinate(text);
      assert.match(r.error || '', message);
      assert.equal(r.lat, undefined);
    });
  }

  test('0, 0 is read but marked for a confirmation', () => {
    for (const text of ['0, 0', '0.0, -0.000']) assert.equal(parseSingleCoordinate(text).zero, true);
    assert.equal(parseSingleCoordinate('0, 0.0001').zero, false);
  });
});
