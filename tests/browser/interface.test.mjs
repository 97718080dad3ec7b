// The interface in daily use: a small window still shows the device state
// and the walk message, a reload keeps the walk being prepared, the arrow
// keys steer only on the joystick's tab, the history folds joystick steps,
// and the page's own texts say only what is true.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, connectPhone, eventually, openTab, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

const SMALL = { width: 900, height: 600 };

async function inWindow(locator, size) {
  const box = await locator.boundingBox();
  return Boolean(box) && box.y >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
}

test('at 900 × 600 the device state and the walk message are in view, and a reload keeps the walk being prepared', async () => {
  await withApp({ viewport: SMALL }, async ({ page }) => {
    await connectPhone(page);
    // The name may be cut short; the state is shown whole.
    const state = page.locator('#device-pill-state');
    assert.equal(await state.textContent(), ' · 已連接');
    const pill = await page.locator('#device-pill').boundingBox();
    const stateBox = await state.boundingBox();
    assert.ok(stateBox.width > 20 && stateBox.x + stateBox.width <= pill.x + pill.width, 'the state is not clipped');

    // A pasted list far away is brought into view.
    await openTab(page, '路線');
    const tokyo = [{ lat: 35.6812, lng: 139.7671 }, { lat: 35.6586, lng: 139.7454 }];
    await page.locator('#custom-text').fill(tokyo.map((p) => `${p.lat}, ${p.lng}`).join('\n'));
    await eventually(() => page.evaluate((pts) => window.tarvoloMap.showsAll(pts), tokyo), 'the pasted route is fitted into view');
    await page.locator('#custom-to-route').click();
    await page.locator('#speed-presets [data-preset="bike"]').click();
    await page.locator('#walk-loop').check();

    await page.reload();
    await openTab(page, '路線');
    assert.equal(await page.locator('#route-points li').count(), 2);
    assert.match(await page.locator('#custom-text').inputValue(), /35\.6812, 139\.7671\n35\.6586, 139\.7454/);
    assert.equal(await page.locator('#speed-input').inputValue(), '10.0');
    assert.equal(await page.locator('#walk-loop').isChecked(), true);

    // The server still has the phone: the page learns it again.
    await eventually(async () => (await page.locator('#device-pill').getAttribute('data-state')) === 'on', 'device known');
    await page.locator('#walk-start').click();
    const walkMsg = page.locator('#walk-msg');
    await eventually(async () => /開始行走/.test(await walkMsg.textContent()), 'walk started');
    assert.ok(await inWindow(walkMsg, SMALL), 'the walk message is in the window');
    assert.ok(await inWindow(page.locator('#walk-state'), SMALL), 'the walk state is in the window');
    await page.screenshot({ path: path.join(screenshotDir(), 'walking-900x600.png') });
    await page.locator('#walk-stop').click();
    await eventually(async () => /已停止行走/.test(await walkMsg.textContent()), 'walk stopped');
  });
});

test('arrow keys steer only on the joystick tab; the history folds joystick steps; texts say what is true', async () => {
  await withApp({}, async ({ page }) => {
    await connectPhone(page);
    await openTab(page, '搖桿');
    await page.locator('label', { hasText: '直接設定座標' }).click();
    await page.locator('#joystick-toggle').click();
    await page.locator('#joystick-msg[data-kind="ok"]').waitFor({ timeout: 10000 });

    // On another tab the arrow keys are left alone.
    await openTab(page, '清單');
    await page.keyboard.down('ArrowUp');
    await page.waitForTimeout(300);
    await page.keyboard.up('ArrowUp');
    assert.equal(await page.locator('#joystick-dir').textContent(), '—');

    // On its own tab they steer: each step is a history entry "搖桿".
    await openTab(page, '搖桿');
    await page.locator('#stick').focus();
    await page.keyboard.down('ArrowUp');
    await eventually(async () => {
      const data = await page.evaluate(() => fetch('/api/history').then((r) => r.json()));
      return data.history.filter((e) => e.label === '搖桿').length >= 3;
    }, 'joystick steps in the history', 15000);
    await page.keyboard.up('ArrowUp');
    await page.locator('#joystick-toggle').click();

    await openTab(page, '清單');
    const rows = page.locator('#history-list .place-btn');
    await eventually(async () => /搖桿（\d+ 筆）/.test(await rows.first().textContent()), 'one folded row');
    assert.equal(await rows.count(), 1);

    // A favorite saved without a name does not take the joystick's label.
    await page.locator('#favorite-add').click();
    await eventually(async () => (await page.locator('#favorites-list .place-btn').count()) === 1, 'favorite saved');
    assert.doesNotMatch(await page.locator('#favorites-list').textContent(), /搖桿/);

    // Cancelling everything does not mention features the page does not have.
    await openTab(page, '傳送');
    await page.locator('#sim-cancel').click();
    await eventually(async () => /已停止所有模擬/.test(await page.locator('#sim-msg').textContent()), 'cancelled');
    assert.doesNotMatch(await page.locator('#sim-msg').textContent(), /骰子/);
    // Android phones are not offered the iPhone diagnostics.
    await openTab(page, '裝置');
    assert.equal(await page.locator('#gps-diagnostics').isVisible(), false);
  });
});
