// Favorites: add the current position with a label, export, delete.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, test } from 'node:test';
import { closeBrowser, eventually, openTab, withApp } from './harness.mjs';

after(closeBrowser);

test('a favorite is added, exported and deleted', async () => {
  await withApp({}, async ({ page }) => {
    await openTab(page, '清單');
    await page.locator('#favorite-label').fill('台北 101');
    await page.locator('#favorite-add').click();
    const item = page.locator('#favorites-list .place-btn', { hasText: '台北 101' });
    await item.waitFor({ timeout: 10000 });
    assert.match(await item.textContent(), /25\.03300, 121\.56540/);
    assert.match(await page.locator('#favorites-msg').textContent(), /已收藏 台北 101/);
    // Adding a favorite also lands in the movement log.
    await eventually(async () => (await page.locator('#movement-list .place-btn').count()) === 1, 'movement log entry');

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('#favorites-export').click(),
    ]);
    assert.equal(download.suggestedFilename(), 'tarvolo_favorites.json');
    const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(exported.length, 1);
    assert.equal(exported[0].label, '台北 101');
    assert.equal(exported[0].lat, 25.033);

    await page.getByRole('button', { name: '刪除收藏 台北 101' }).click();
    await eventually(async () => (await page.locator('#favorites-list .place-btn').count()) === 0, 'favorite deleted');
    assert.match(await page.locator('#favorites-list').textContent(), /還沒有收藏/);

    // Clearing the movement log asks once more on the button.
    await page.locator('#movement-clear').click();
    assert.equal(await page.locator('#movement-clear').textContent(), '確定清除？');
    assert.equal(await page.locator('#movement-list .place-btn').count(), 1);
    await page.locator('#movement-clear').click();
    await eventually(async () => (await page.locator('#movement-list .place-btn').count()) === 0, 'movement log cleared');
    assert.match(await page.locator('#movement-msg').textContent(), /已清除移動日誌/);
  });
});
