// Theme parks on the shipped catalog: the list by category with each park's
// calendar state, a teleport with the GPS warm-up, and a loop walk previewed
// on the map. The page runs at +8, so Hong Kong Disneyland is always open.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, connectPhone, eventually, openTab, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

const HONG_KONG = 'hong_kong_disneyland';

// The server's calendar rule, for an offset of whole hours.
function sameDay(parkOffset, userOffset, now) {
  const park = new Date(now + parkOffset * 3600e3);
  const user = new Date(now + userOffset * 3600e3);
  if (park.toISOString().slice(0, 10) !== user.toISOString().slice(0, 10)) return false;
  if (Math.abs(parkOffset - userOffset) > 1) return park.getUTCHours() >= 2 && park.getUTCHours() < 22;
  return true;
}

async function catalog(page) {
  return page.evaluate(async () => (await fetch('/api/theme-parks')).json());
}

test('parks list by category with their calendar state; a teleport warms up and a loop walk is previewed', async () => {
  await withApp({ timezoneId: 'Asia/Hong_Kong' }, async ({ server, page, consoleErrors }) => {
    await connectPhone(page);
    await openTab(page, '樂園');
    const { parks } = await catalog(page);
    const items = page.locator('#parks-list .park-item');
    await eventually(async () => (await items.count()) === parks.length, 'every park listed');

    // Each park's state is the calendar rule at +8 (a park whose state flips
    // during the check is left out).
    const before = Date.now();
    const shown = await items.evaluateAll((els) => els.map((el) => [el.dataset.id, el.dataset.sameDay]));
    const after_ = Date.now();
    for (const [id, state] of shown) {
      const park = parks.find((p) => p.id === id);
      const a = sameDay(Number(park.tz) || 0, 8, before);
      if (a !== sameDay(Number(park.tz) || 0, 8, after_)) continue;
      assert.equal(state, String(a), id);
      const walk = page.locator(`.park-item[data-id="${id}"]`).getByRole('button', { name: '園內散步' });
      assert.equal(await walk.isDisabled(), !a || !park.has_walk_route, `${id} walk button`);
    }

    // One category at a time.
    await page.locator('#parks-category').selectOption('disney');
    const disney = parks.filter((p) => p.category === 'disney').map((p) => p.id);
    await eventually(async () => (await items.count()) === disney.length, 'disney parks only');
    assert.deepEqual(await items.evaluateAll((els) => els.map((el) => el.dataset.id)), disney);

    // Teleport: the phone gets the park, five repeats near it, then the park exactly.
    const hk = parks.find((p) => p.id === HONG_KONG);
    const card = page.locator(`.park-item[data-id="${HONG_KONG}"]`);
    assert.equal(await card.getAttribute('data-same-day'), 'true');
    // Nothing simulated yet: the jump guard has no position to measure from.
    await card.getByRole('button', { name: '傳送' }).click();
    await page.locator('#parks-msg[data-kind="ok"]').waitFor({ timeout: 10000 });
    assert.match(await page.locator('#parks-msg').textContent(), /已傳送到 香港迪士尼樂園，GPS 暖機中/);
    const near = (p) => Math.abs(p.lat - hk.lat) < 1e-5 && Math.abs(p.lng - hk.lng) < 1e-5;
    const warm = await eventually(async () => {
      const written = server.writtenLocations().filter(near);
      return written.length >= 7 ? written : null;
    }, 'warm-up writes');
    assert.deepEqual(warm.at(-1), { lat: hk.lat, lng: hk.lng });
    assert.ok(warm.slice(1, 6).some((p) => p.lat !== hk.lat || p.lng !== hk.lng), 'repeats carry a jitter');

    // Walk: a fresh loop, closed, drawn on the map, walked in a loop.
    await card.getByRole('button', { name: '園內散步' }).click();
    await eventually(async () => /園內循環/.test(await page.locator('#parks-msg').textContent()), 'walk started');
    const line = await page.evaluate(() => window.tarvoloMap.previewLine.getLatLngs().map((p) => ({ lat: p.lat, lng: p.lng })));
    assert.ok(line.length >= 10, `loop of ${line.length} points`);
    assert.deepEqual(line[0], line.at(-1));
    for (const p of line) assert.ok(Math.abs(p.lat - hk.lat) < 0.01 && Math.abs(p.lng - hk.lng) < 0.01);
    const status = await page.evaluate(async () => (await fetch('/api/walk/status')).json());
    assert.equal(status.is_walking, true);
    assert.deepEqual(consoleErrors, []);
  });
});

test('at 900 × 600 the park list scrolls inside its panel and its buttons stay in view', async () => {
  await withApp({ viewport: { width: 900, height: 600 }, timezoneId: 'Asia/Hong_Kong' }, async ({ page, consoleErrors }) => {
    await openTab(page, '樂園');
    const first = page.locator('#parks-list .park-item').first();
    await first.waitFor({ timeout: 10000 });
    const box = await first.getByRole('button', { name: '園內散步' }).boundingBox();
    assert.ok(box && box.x + box.width <= 900 && box.y + box.height <= 600, JSON.stringify(box));
    const panel = await page.locator('#panel-parks').evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, bottom: el.getBoundingClientRect().bottom }));
    assert.ok(panel.scroll > panel.client, 'the list scrolls');
    assert.ok(panel.bottom <= 600);
    // The last park can be reached.
    const last = page.locator('#parks-list .park-item').last();
    await last.scrollIntoViewIfNeeded();
    assert.ok(await last.isVisible());
    await page.screenshot({ path: path.join(screenshotDir(), 'parks-900x600.png') });
    assert.deepEqual(consoleErrors, []);
  });
});
