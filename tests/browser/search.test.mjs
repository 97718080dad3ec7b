// Place search: names from the world gazetteer and the user's own places,
// results while typing, and pasted map links, all without network.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, connectPhone, eventually, openTab, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

const near = (a, b, tol = 2e-3) => Math.abs(a.lat - b.lat) < tol && Math.abs(a.lng - b.lng) < tol;

test('searching a place by name, a favorite or a map link teleports there', async () => {
  await withApp({}, async ({ page, server, consoleErrors }) => {
    await connectPhone(page);
    await openTab(page, '傳送');
    const input = page.locator('#search-input');
    await input.click();
    await input.pressSequentially('kaohs');
    const first = page.locator('#search-results [role="option"]').first();
    await eventually(async () => /Kaohsiung/.test(await first.textContent()), 'results while typing');
    assert.match(await first.textContent(), /城市 · 台灣/);
    assert.equal(await input.getAttribute('aria-expanded'), 'true');
    await page.screenshot({ path: path.join(screenshotDir(), 'place-search.png') });
    // The whole name: once the airports are in, "kaohs" ranks Kaohsiung's
    // airport (a catalog entry) above the city, and they may arrive at any time.
    await input.pressSequentially('iung');
    await eventually(async () => /^Kaohsiung.*城市 · 台灣/.test(await first.textContent()), 'the city first');
    await input.press('Enter');
    const kaohsiung = { lat: 22.6163, lng: 120.3133 };
    await eventually(() => server.writtenLocations().some((p) => near(p, kaohsiung)), 'the phone goes to Kaohsiung');
    await eventually(async () => /已傳送到 Kaohsiung, 台灣/.test(await page.locator('#search-msg').textContent()), 'result shown');

    // A favorite is found by its own name.
    await openTab(page, '清單');
    await page.locator('#favorite-label').fill('港邊小屋');
    await page.locator('#favorite-add').click();
    await page.locator('#favorites-list .place-btn', { hasText: '港邊小屋' }).waitFor();
    await openTab(page, '傳送');
    await input.fill('');
    await input.click();
    await input.pressSequentially('港邊');
    await eventually(async () => /港邊小屋.*收藏/.test(await first.textContent()), 'the favorite is found');

    // A pasted map link is read as its position (about 500 m away: no question).
    await input.fill('https://www.google.com/maps/place/x/@22.6200,120.3160,17z');
    assert.match(await first.textContent(), /22\.620000, 120\.316000.*地圖連結/);
    await first.click();
    await eventually(() => near(server.writtenLocations().at(-1), { lat: 22.62, lng: 120.316 }, 1e-6), 'the link position');
    assert.deepEqual(consoleErrors, []);
  });
});
