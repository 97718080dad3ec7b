// The page itself: it loads with its session cookie, fits the window sizes,
// and shows failures where they happen.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, eventually, openTab, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

test('the page loads with its session cookie, fits 1280 × 820 and stays usable at 900 × 600', async () => {
  await withApp({}, async ({ page, context, server, consoleErrors }) => {
    const cookies = await context.cookies(server.url);
    const session = cookies.find((c) => c.name === 'tarvolo_local_session');
    assert.ok(session, 'session cookie set by the page');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(await page.evaluate(() => document.cookie), '', 'the cookie is not readable by scripts');

    await eventually(async () => /^v\d/.test(await page.locator('#app-version').textContent()), 'version from /api/env');
    assert.equal(await page.locator('#gps-indicator').getAttribute('data-state'), 'real');
    assert.match(await page.locator('#gps-indicator').textContent(), /真實 GPS/);
    // Leaflet is served locally and the map shows the coordinate grid offline.
    assert.equal(await page.evaluate(() => typeof window.L), 'object');
    await page.locator('.leaflet-tile-container canvas').first().waitFor();
    assert.match(await page.locator('.leaflet-control-attribution').textContent(), /OpenStreetMap/);
    await eventually(async () => !(await page.locator('#session-banner').isVisible()), 'no session banner');
    await eventually(async () => (await page.locator('.device-card').count()) > 0, 'device list');
    await page.screenshot({ path: path.join(screenshotDir(), 'main-window-1280x820.png') });

    // Keyboard: tabs move with arrow keys and focus is visible.
    await page.getByRole('tab', { name: '裝置' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-teleport');
    assert.equal(await page.locator('#panel-teleport').isVisible(), true);
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'focused tab shows an outline');

    for (const theme of ['white', 'classic', 'black']) {
      await page.locator('#theme-select').selectOption(theme);
      assert.equal(await page.evaluate(() => document.body.dataset.theme), theme);
    }
    assert.deepEqual(consoleErrors, []);

    // The same window at 900 × 600 stays usable.
    await page.setViewportSize({ width: 900, height: 600 });
    await openTab(page, '路線');
    const noHorizontalScroll = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.ok(noHorizontalScroll, 'no horizontal scrolling');
    const map = await page.locator('#map').boundingBox();
    assert.ok(map.width >= 400 && map.height >= 450, `map keeps room: ${JSON.stringify(map)}`);
    // Controls far down the panel are reachable by scrolling the panel.
    const start = page.locator('#custom-start');
    await start.scrollIntoViewIfNeeded();
    assert.ok(await start.isVisible());
    const box = await start.boundingBox();
    assert.ok(box.y + box.height <= 600, 'button scrolled into the window');
    await page.screenshot({ path: path.join(screenshotDir(), 'walk-panel-900x600.png') });
  });
});

test('failures are shown in place, and an expired session asks for a reload', async () => {
  await withApp({}, async ({ page, context }) => {
    // A teleport without a connected phone: the server's message on the map.
    const map = await page.locator('#map').boundingBox();
    await page.mouse.click(map.x + map.width / 2 + 40, map.y + map.height / 2 + 40);
    const mapMsg = page.locator('#map-msg');
    await eventually(async () => (await mapMsg.getAttribute('data-kind')) === 'error', 'map error');
    assert.match(await mapMsg.textContent(), /裝置已離線，請重新連接/);

    // A coordinate the page cannot read never reaches the server.
    await openTab(page, '傳送');
    await page.locator('#teleport-coords').fill('台北車站');
    await page.locator('#teleport-go').click();
    assert.match(await page.locator('#teleport-msg').textContent(), /請輸入有效的座標/);
    assert.equal(await page.locator('#teleport-msg').getAttribute('role'), 'alert');

    // The copy of the starting position fails on a machine without a desktop
    // clipboard, and the page says why (or succeeds and says what it copied).
    await page.locator('#location-copy').click();
    await eventually(async () => (await page.locator('#teleport-msg').textContent()).includes('剪貼簿'), 'copy answer');

    // The server forgets this page: every call now gets the session message.
    await context.clearCookies();
    await openTab(page, '裝置');
    await page.locator('#devices-refresh').click();
    const banner = page.locator('#session-banner');
    await banner.waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await banner.textContent(), /本機工作階段無效，請重新開啟 Tarvolo。/);
    assert.match(await banner.textContent(), /重新載入/);
    assert.match(await page.locator('#devices-msg').textContent(), /請重新載入頁面/);
    await page.screenshot({ path: path.join(screenshotDir(), 'session-expired.png') });
    await page.locator('#reload-page').click();
    await page.waitForLoadState('load');
    await eventually(async () => !(await page.locator('#session-banner').isVisible()), 'banner gone after reload');
  });
});
