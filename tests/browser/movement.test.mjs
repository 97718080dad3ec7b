// Moving the phone from the page: a map click teleports, a drawn route walks
// and stops, the joystick keys move the marker. The fake adb records every
// position the phone receives.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  answerDialog, closeBrowser, connectPhone, eventually, markerPosition, openTab, screenshotDir, withApp,
} from './harness.mjs';

after(closeBrowser);

// Clicks the map at a geographic point; answers the point the page reads back.
async function clickMapAt(page, lat, lng) {
  const point = await page.evaluate(([la, ln]) => {
    const p = window.tarvoloMap.map.latLngToContainerPoint([la, ln]);
    return { x: p.x, y: p.y };
  }, [lat, lng]);
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + point.x, box.y + point.y);
}

const near = (a, b, tol = 2e-4) => Math.abs(a.lat - b.lat) < tol && Math.abs(a.lng - b.lng) < tol;

test('a map click teleports the phone and the marker follows', async () => {
  // On Taipei's date, so no date warning takes the place of the teleport message.
  const savedTz = process.env.TZ;
  process.env.TZ = 'Asia/Taipei';
  try {
    await mapClickTeleports();
  } finally {
    if (savedTz === undefined) delete process.env.TZ;
    else process.env.TZ = savedTz;
  }
});

async function mapClickTeleports() {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    const target = { lat: 25.0345, lng: 121.5672 };
    await clickMapAt(page, target.lat, target.lng);

    const written = await eventually(() => server.writtenLocations().find((p) => near(p, target)),
      'the phone receives the clicked position');
    assert.ok(near(written, target));
    await eventually(async () => near((await markerPosition(page)) || { lat: 0, lng: 0 }, target), 'marker moved');
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'simulated',
      'simulated indicator');
    assert.match(await page.locator('#map-msg').textContent(), /已傳送到/);

    // The teleport shows up in the history and movement log.
    await openTab(page, '清單');
    await eventually(async () => (await page.locator('#history-list .place-btn').count()) === 1, 'history entry');
    await eventually(async () => /總距離/.test(await page.locator('#movement-summary').textContent()) ||
      (await page.locator('#movement-list .place-btn').count()) === 1, 'movement log entry');
    await page.screenshot({ path: path.join(screenshotDir(), 'teleported.png') });

    // A typed coordinate teleports elsewhere; the history entry brings it back.
    await openTab(page, '傳送');
    await page.locator('#teleport-coords').fill('25.0400，121.5500');
    await page.locator('#teleport-label').fill('測試點');
    await page.locator('#teleport-go').click();
    // About 1.8 km: beyond the default limit of the jump guard, so it asks first.
    assert.match(await answerDialog(page, '確定傳送'), /距離目前位置 1\.8\d 公里/);
    await eventually(async () => /已傳送到 測試點/.test(await page.locator('#teleport-msg').textContent()), 'typed teleport');
    await openTab(page, '清單');
    await page.locator('#history-list .place-btn', { hasText: '25.0345, 121.5672' }).click();
    await answerDialog(page, '確定傳送');
    await eventually(() => server.writtenLocations().filter((p) => near(p, target)).length >= 2,
      'history entry teleports back');

    // Stop the simulation: the indicator goes back to the real GPS.
    await openTab(page, '傳送');
    await page.locator('#sim-stop').click();
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'real',
      'real GPS after stop');
    assert.match(await page.locator('#sim-msg').textContent(), /已停止模擬/);
  });
}

test('a route drawn on the map walks, shows progress and stops', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '路線');
    await page.locator('#draw-toggle').click();
    assert.match(await page.locator('#map-mode-badge').textContent(), /加入路徑點/);
    const route = [
      { lat: 25.0330, lng: 121.5654 },
      { lat: 25.0336, lng: 121.5664 },
      { lat: 25.0342, lng: 121.5654 },
    ];
    for (const p of route) await clickMapAt(page, p.lat, p.lng);
    assert.equal(await page.locator('.route-point').count(), 3);
    assert.equal(await page.locator('#route-points li').count(), 3);
    // Drawing does not teleport.
    assert.equal(server.writtenLocations().length, 0);

    await page.locator('#speed-presets [data-preset="fast"]').click();
    assert.equal(await page.locator('#speed-input').inputValue(), '18.0');
    await page.locator('#walk-start').click();
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'walking',
      'walk running', 10000);
    await eventually(() => server.writtenLocations().length >= 3, 'the phone receives walk steps', 10000);
    await eventually(async () => Number(await page.locator('#walk-progress').getAttribute('aria-valuenow')) > 0,
      'progress along the route', 10000);
    const marker = await markerPosition(page);
    assert.ok(marker && !near(marker, route[0], 1e-6), 'marker moved along the route');
    await page.screenshot({ path: path.join(screenshotDir(), 'walking.png') });

    await page.locator('#walk-pause').click();
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'paused', 'paused');
    await page.locator('#walk-pause').click();
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'walking', 'resumed');

    await page.locator('#walk-stop').click();
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'idle', 'stopped');
    assert.match(await page.locator('#walk-msg').textContent(), /已停止行走/);
    const afterStop = server.writtenLocations().length;
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal(server.writtenLocations().length, afterStop, 'nothing is written after the stop');
  });
});

test('a pasted coordinate list walks in loops', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '路線');
    // The preview counts what the server will walk.
    await page.locator('#custom-text').fill('起點 25.0330, 121.5654\n25.0330, 121.5654\n終點 25.0340，121.5660');
    await page.locator('#custom-loops').fill('3');
    assert.match(await page.locator('#custom-preview').textContent(), /解析到 2 個座標（已去除 1 個相鄰重複），3 圈共 4 個路徑點/);
    await page.locator('#custom-start').click();
    await eventually(async () => /共 4 個路徑點/.test(await page.locator('#custom-msg').textContent()), 'custom walk started');
    await eventually(() => server.writtenLocations().length > 0, 'the phone receives the walk');
    await page.locator('#walk-stop').click();
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'idle', 'custom walk stopped');
  });
});

test('the joystick keys move the marker', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '搖桿');
    await page.locator('#joystick-speed').selectOption('18');
    await page.locator('#joystick-toggle').click();
    await page.locator('#joystick-msg[data-kind="ok"]').waitFor({ timeout: 10000 });
    const before = await markerPosition(page);
    await page.locator('#stick').focus();
    await page.keyboard.down('ArrowUp');
    await eventually(async () => (await page.locator('#joystick-dir').textContent()).startsWith('北'), 'heading north');
    const moved = await eventually(async () => {
      const now = await markerPosition(page);
      return now && now.lat > before.lat + 1e-5 ? now : null;
    }, 'marker moves north', 10000);
    await page.keyboard.up('ArrowUp');
    assert.ok(Math.abs(moved.lng - before.lng) < 1e-6, 'north only');

    await page.keyboard.down('KeyD');
    await eventually(async () => {
      const now = await markerPosition(page);
      return now && now.lng > moved.lng + 1e-5;
    }, 'marker moves east', 10000);
    await page.keyboard.up('KeyD');
    await page.locator('#joystick-toggle').click();
    await eventually(async () => /搖桿已停止/.test(await page.locator('#joystick-msg').textContent()), 'joystick stopped');

    // Direct mode: the page computes each next position and sets it.
    await page.locator('label', { hasText: '直接設定座標' }).click();
    await page.locator('#joystick-toggle').click();
    await page.locator('#joystick-msg[data-kind="ok"]').waitFor({ timeout: 10000 });
    const start = await markerPosition(page);
    const writes = server.writtenLocations().length;
    await page.locator('#stick').focus();
    await page.keyboard.down('KeyS');
    await eventually(async () => {
      const now = await markerPosition(page);
      return now && now.lat < start.lat - 1e-5;
    }, 'marker moves south in direct mode', 10000);
    await page.keyboard.up('KeyS');
    assert.ok(server.writtenLocations().length > writes, 'direct mode writes to the phone');
    await page.locator('#joystick-toggle').click();
  });
});

test('the native-location window counts down', async () => {
  await withApp({}, async ({ page }) => {
    await connectPhone(page);
    await openTab(page, '傳送');
    // Nothing simulated yet: the server refuses and the page says why.
    await page.locator('#native-window').click();
    await eventually(async () => /尚未啟用虛擬定位/.test(await page.locator('#native-msg').textContent()), 'refusal shown');

    await page.locator('#teleport-coords').fill('25.0350, 121.5600');
    await page.locator('#teleport-go').click();
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'simulated',
      'simulating');
    await page.locator('#native-window').click();
    await page.locator('#native-countdown').waitFor({ state: 'visible', timeout: 10000 });
    const remaining = Number(await page.locator('#native-remaining').textContent());
    assert.ok(remaining > 0 && remaining <= 15, `countdown ${remaining}`);
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'native',
      'native indicator');
    await eventually(async () => Number(await page.locator('#native-remaining').textContent()) < remaining,
      'the countdown runs', 5000);
    await page.screenshot({ path: path.join(screenshotDir(), 'native-window.png') });
    // Cancelling everything drops the window.
    await page.locator('#sim-cancel').click();
    await page.locator('#native-countdown').waitFor({ state: 'hidden', timeout: 10000 });
  });
});
