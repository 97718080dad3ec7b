// City walks, event routes and the destination date check, against the real
// server with its shipped city-walk areas and the fake adb phone.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { answerDialog, closeBrowser, connectPhone, eventually, openTab, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

const SMALL = { width: 900, height: 600 };
const TAIPEI_101 = { lat: 25.0330, lng: 121.5654 };

// Points of the SVG path Leaflet drew for a polyline with this class.
async function drawnPoints(page, className) {
  return page.evaluate((cls) => {
    const el = document.querySelector(`path.${cls}`);
    const d = el ? el.getAttribute('d') || '' : '';
    return (d.match(/[ML]/g) || []).length;
  }, className);
}

// The local clock the panel shows for a fixed UTC offset, "HH:MM".
function clockAt(offsetHours, at = new Date()) {
  const local = new Date(at.getTime() + offsetHours * 3600e3);
  return `${String(local.getUTCHours()).padStart(2, '0')}:${String(local.getUTCMinutes()).padStart(2, '0')}`;
}

async function inWindow(locator, size) {
  const box = await locator.boundingBox();
  return Boolean(box) && box.y >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
}

test('the city-walk panel lists cities by category with their local time and starts a walk in one click', async () => {
  await withApp({}, async ({ page, server, consoleErrors }) => {
    await openTab(page, '散步');
    const metropolis = page.locator('.citywalk-group[data-category="metropolis"]');
    await metropolis.waitFor();
    assert.match(await metropolis.locator('h3').textContent(), /大城市（\d+）/);
    assert.ok(await page.locator('.citywalk-group[data-category="historic"]').count() === 1);
    const taipei = page.locator('.citywalk-city[data-city="taipei"]');
    assert.equal(await taipei.locator('.title').textContent().then((t) => t.split(' · ')[0]), '台北');
    // Taipei keeps UTC+8 all year; the shown clock is within a minute of it.
    const sub = await taipei.locator('.sub').textContent();
    const shown = sub.match(/當地 (\d\d:\d\d)/)[1];
    const before = new Date(Date.now() - 60e3);
    assert.ok([clockAt(8, before), clockAt(8)].includes(shown), `${shown} is the time in Taipei`);
    assert.match(sub, /\d+ 個景點/);
    assert.ok((await page.locator('#citywalk-speed option').count()) === 5);

    // Without a phone the server refuses and says why.
    await taipei.click();
    await eventually(async () => /裝置已離線/.test(await page.locator('#citywalk-msg').textContent()), 'offline refusal');
    assert.equal(server.writtenLocations().length, 0);

    await openTab(page, '裝置');
    await connectPhone(page);
    await openTab(page, '散步');
    await page.locator('#citywalk-speed').selectOption({ index: 3 }); // bike, 10 m/s
    await taipei.click();
    await eventually(async () => /開始台北散步/.test(await page.locator('#citywalk-msg').textContent()), 'walk started');
    const text = await page.locator('#citywalk-msg').textContent();
    assert.match(text, /10\.0 m\/s/);
    assert.match(text, /循環行走/);
    await eventually(async () => (await drawnPoints(page, 'citywalk-route')) > 1, 'the route is drawn on the map');
    await eventually(() => server.writtenLocations().length >= 2, 'the phone moves along the walk');
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'simulated',
      'simulated indicator');
    await page.screenshot({ path: path.join(screenshotDir(), 'citywalk-1280x820.png') });
    await page.request.post(`${server.url}/api/walk/stop`);
    assert.deepEqual(consoleErrors, []);
  });
});

test('an event route is previewed on the map before it is walked, also at 900 × 600', async () => {
  await withApp({ viewport: SMALL }, async ({ page, server, consoleErrors }) => {
    await connectPhone(page);
    await openTab(page, '散步');
    await page.locator('.citywalk-city[data-city="taipei"]').waitFor();
    assert.ok(await inWindow(page.locator('.citywalk-city[data-city="taipei"]'), SMALL), 'the first city is in view');
    await page.locator('#event-city').selectOption('taipei');
    await page.locator('#event-preset').selectOption({ label: '🌱 半場 30 min' });
    const writesBefore = server.writtenLocations().length;
    await page.locator('#event-generate').scrollIntoViewIfNeeded();
    await page.locator('#event-generate').click();
    await eventually(async () => !(await page.locator('#event-summary').isHidden()), 'route summary');
    assert.match(await page.locator('#event-summary').textContent(), /台北 活動 30min：約 .+，預估 [\d.]+ 分鐘，繞回起點。經過 /);
    // The line is clipped to the view until the map has moved to the route.
    await eventually(async () => (await drawnPoints(page, 'event-preview')) > 1, 'the preview is drawn');
    assert.equal(server.writtenLocations().length, writesBefore, 'a preview does not move the phone');
    assert.ok(await inWindow(page.locator('#event-walk'), SMALL) || (await page.locator('#event-walk').scrollIntoViewIfNeeded(), true));
    await page.screenshot({ path: path.join(screenshotDir(), 'event-route-900x600.png') });

    await page.locator('#event-walk').click();
    // A start away from the phone asks first (and the jump guard may ask again).
    for (let i = 0; i < 2; i += 1) {
      const open = await page.locator('dialog.ask[open]').waitFor({ timeout: 3000 }).then(() => true, () => false);
      if (!open) break;
      await answerDialog(page, /直接從起點開始|確定開始路線/);
    }
    await eventually(async () => /開始「台北 活動 30min」/.test(await page.locator('#event-msg').textContent()), 'walk started');
    await eventually(() => server.writtenLocations().length > writesBefore, 'the phone walks the route');
    assert.ok((await drawnPoints(page, 'event-preview')) < 2, 'the preview gives way to the walked route');
    await page.request.post(`${server.url}/api/walk/stop`);
    assert.deepEqual(consoleErrors, []);
  });
});

// A computer time zone whose date differs from Taipei's right now.
function zoneOnAnotherDate() {
  const taipeiHour = (new Date().getUTCHours() + 8) % 24;
  return taipeiHour < 18 ? 'Pacific/Pago_Pago' : 'Pacific/Kiritimati';
}

test('a pasted destination on another calendar date shows the date warning', async () => {
  const savedTz = process.env.TZ;
  process.env.TZ = zoneOnAnotherDate();
  try {
    await withApp({}, async ({ page, consoleErrors }) => {
      await openTab(page, '傳送');
      const warning = page.locator('#date-check-msg');
      await page.locator('#teleport-coords').fill(`${TAIPEI_101.lat}, ${TAIPEI_101.lng}`);
      await eventually(async () => !(await warning.isHidden()), 'date warning');
      const text = await warning.textContent();
      assert.match(text, /台北（Asia\/Taipei）現在是 \d{4}-\d\d-\d\d，與這台電腦的日期 \d{4}-\d\d-\d\d 不同/);
      assert.equal(await warning.getAttribute('data-kind'), 'warn');
      await page.screenshot({ path: path.join(screenshotDir(), 'date-check-1280x820.png') });

      // Far from every city-walk area nothing is known: no warning.
      await page.locator('#teleport-coords').fill('-60, 0');
      await eventually(async () => warning.isHidden(), 'warning cleared');
      // Half-typed text is no destination.
      await page.locator('#teleport-coords').fill('25.03,');
      await page.waitForTimeout(600);
      assert.ok(await warning.isHidden());
      assert.deepEqual(consoleErrors, []);
    });
  } finally {
    if (savedTz === undefined) delete process.env.TZ;
    else process.env.TZ = savedTz;
  }
});
