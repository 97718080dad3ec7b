// The explore tab against the real server: the dice with a local HTTPS POI
// service (trusted through the development-run settings), the city dice, and
// the events area with a fixture events file; the fake adb is the phone.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  closeBrowser, connectPhone, eventually, makeTestPki, openTab, screenshotDir, withApp,
} from './harness.mjs';

const SMALL = { width: 900, height: 600 };
const near = (a, b, tol = 2e-4) => Math.abs(a.lat - b.lat) < tol && Math.abs(a.lng - b.lng) < tol;

let pki = null;
let poi = null; // { port, requests, mode }

// The POI service: mode 'ok' answers a POI at Tokyo Tower, 'down' a 503 page.
async function startPoiService() {
  const state = { requests: [], mode: 'ok' };
  const server = https.createServer({ cert: fs.readFileSync(pki.cert), key: fs.readFileSync(pki.key) }, (req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/poi/roll') {
        res.writeHead(404).end();
        return;
      }
      state.requests.push(JSON.parse(body));
      if (state.mode === 'down') {
        res.writeHead(503, { 'Content-Type': 'text/html' }).end('<html>maintenance</html>');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
        success: true, allowed: true,
        poi: { lat: 35.6586, lng: 139.7454, name: '東京鐵塔', city: '東京', tag: 'tower', group: 'postcard', tz: 9 },
      }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.port = server.address().port;
  state.close = () => new Promise((resolve) => server.close(resolve));
  return state;
}

before(async () => {
  pki = makeTestPki();
  poi = await startPoiService();
});
after(async () => {
  await closeBrowser();
  if (poi) await poi.close();
  if (pki) fs.rmSync(pki.dir, { recursive: true, force: true });
});

const devEnv = (extra = {}) => ({
  TARVOLO_DEV_POI_URL: `https://127.0.0.1:${poi.port}/poi/roll`,
  TARVOLO_DEV_TRUSTED_HOSTS: '127.0.0.1',
  TARVOLO_DEV_CA_FILE: pki.ca,
  ...extra,
});

test('the dice rolls a place from the service, shows it and teleports there; the starter pack stands in', async () => {
  for (const viewport of [undefined, SMALL]) {
    poi.requests.length = 0;
    poi.mode = 'ok';
    await withApp({ env: devEnv(), viewport, timezoneId: 'Asia/Tokyo' }, async ({ page, server, consoleErrors }) => {
      await connectPhone(page);
      await openTab(page, '探索');
      await page.locator('#dice-groups .chip').first().waitFor();
      assert.equal(await page.locator('#dice-groups .chip').count(), 2);
      await page.locator('#dice-groups .chip').nth(1).click(); // the decor group
      const tagChips = page.locator('#dice-tags .chip');
      await eventually(async () => (await tagChips.count()) > 2, 'tag chips of the decor group');
      await tagChips.nth(1).click();
      assert.equal(await tagChips.nth(1).getAttribute('aria-pressed'), 'true');

      await page.locator('#dice-roll').click();
      await page.locator('#dice-result:not([hidden])').waitFor();
      assert.equal(await page.locator('#dice-result-name').textContent(), '東京鐵塔');
      assert.match(await page.locator('#dice-result-detail').textContent(), /雲端地標/);
      assert.equal(poi.requests.at(-1).group, 'decor');
      assert.equal(poi.requests.at(-1).tz, 9);
      assert.ok(poi.requests.at(-1).tag);
      assert.equal(await page.locator('.dest-marker').count(), 1);
      await page.screenshot({ path: path.join(screenshotDir(), `dice-${viewport ? 'small' : 'default'}.png`) });

      // The jump guard may ask first, as for any far teleport.
      await page.locator('#dice-teleport').click();
      const asked = page.locator('dialog.ask[open]');
      await eventually(async () => {
        if (await asked.count()) await asked.getByRole('button', { name: '確定傳送' }).click();
        return server.writtenLocations().some((p) => near(p, { lat: 35.6586, lng: 139.7454 }));
      }, 'the phone receives the rolled place');

      // The service is down: the shipped starter pack answers.
      poi.mode = 'down';
      await page.locator('#dice-roll').click();
      await eventually(async () => /內建備用地標/.test(await page.locator('#dice-result-detail').textContent()),
        'a starter place');
      assert.notEqual(await page.locator('#dice-result-name').textContent(), '東京鐵塔');

      // The city dice rolls a point in a city of the user's offset.
      await page.locator('#dice-city-roll').click();
      await eventually(async () => /城市骰子 · UTC\+(8\.5|9|9\.5)?/.test(await page.locator('#dice-result-detail').textContent()),
        'a city point');
      await page.locator('#dice-walk').click();
      await eventually(async () => /開始走向/.test(await page.locator('#dice-result-msg').textContent()), 'walk started');
      assert.deepEqual(consoleErrors, []);
    });
  }
});

// A whole-hour offset whose clock is now well away from midnight.
function safeOffsetHours() {
  const minute = Math.floor(Date.now() / 60000) % 1440;
  for (const h of [9, 3, -3, 12, -9, 0]) {
    const there = (((minute + 60 * h) % 1440) + 1440) % 1440;
    if (there >= 60 && there <= 1380) return h;
  }
  return 0;
}

test('the events area lists events with their state, teleports to a spot and shows why a spot is locked', async () => {
  const h = safeOffsetHours();
  const zone = h === 0 ? 'Etc/GMT' : `Etc/GMT${h > 0 ? '-' : '+'}${Math.abs(h)}`;
  const day = 24 * 3600 * 1000;
  const iso = (ms) => new Date(ms).toISOString();
  const file = path.join(pki.dir, 'events.json');
  fs.writeFileSync(file, JSON.stringify({
    current_event: 'lights',
    events: [
      { id: 'lights', name: '燈節', region: '測試城', start_date: iso(Date.now() - day), end_date: iso(Date.now() + day),
        timezone_offset: h, timezone_label: '當地時間',
        spots: [{ lat: 25.0339, lng: 121.5645, name: '主燈' }, { lat: 25.0350, lng: 121.5660, name: '副燈' }] },
      { id: 'fair', name: '市集', region: '另一城', start_date: iso(Date.now() + day), end_date: iso(Date.now() + 2 * day),
        timezone_offset: h, spots: [{ lat: 25.04, lng: 121.56, name: '入口' }] },
    ],
    last_updated: iso(Date.now()),
  }));
  for (const viewport of [undefined, SMALL]) {
    await withApp({ env: devEnv({ TARVOLO_DEV_EVENTS_FILE: file }), viewport, timezoneId: zone }, async ({ page, server, consoleErrors }) => {
      await connectPhone(page);
      await openTab(page, '探索');
      const cards = page.locator('.event-card');
      await eventually(async () => (await cards.count()) === 2, 'two event cards');
      const lights = page.locator('.event-card[data-id="lights"]');
      const fair = page.locator('.event-card[data-id="fair"]');
      assert.ok(await lights.evaluate((el) => el.classList.contains('is-current')));
      assert.match(await lights.textContent(), /進行中/);
      assert.match(await lights.textContent(), /當地時間 \d{4}-\d\d-\d\d \d\d:\d\d/);
      assert.match(await fair.textContent(), /尚未開始/);
      assert.match(await fair.locator('.event-lock').textContent(), /活動尚未開始/);

      await lights.getByRole('button', { name: /地圖顯示/ }).click();
      assert.equal(await page.locator('.dest-marker').count(), 2);
      await page.screenshot({ path: path.join(screenshotDir(), `events-${viewport ? 'small' : 'default'}.png`) });

      await lights.locator('.event-spots li', { hasText: '主燈' }).getByRole('button', { name: '傳送' }).click();
      await eventually(() => server.writtenLocations().some((p) => near(p, { lat: 25.0339, lng: 121.5645 }, 1e-4)),
        'the phone receives the spot');
      await eventually(async () => (await page.locator('#events-msg').getAttribute('data-kind')) === 'ok', 'spot teleport reported');

      // A locked event: the server refuses and the page shows its reason.
      await fair.getByRole('button', { name: '傳送' }).click();
      await eventually(async () => /活動尚未開始/.test(await page.locator('#events-msg').textContent()), 'lock reason shown');
      assert.equal(await page.locator('#events-msg').getAttribute('data-kind'), 'error');

      // Choosing the other event as current.
      await fair.getByRole('button', { name: '設為目前活動' }).click();
      await eventually(async () => page.locator('.event-card[data-id="fair"]').evaluate((el) => el.classList.contains('is-current')),
        'the chosen event becomes current');
      assert.deepEqual(consoleErrors, []);
    });
  }
});
