// The page shows what is true: a refused teleport does not move the shown
// position, the device pill follows the server, and nothing stays green
// when the server stops answering.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import {
  ANDROID_PHONE, NO_PHONE_SCENARIO, closeBrowser, connectPhone, eventually, markerPosition, openTab, withApp,
} from './harness.mjs';

after(closeBrowser);

// The phone is listed and connects, but refuses every location write.
const REFUSING_PHONE = ANDROID_PHONE.scenario
  .replace('match -s * emu geo fix *\nout OK\n', '')
  .replace(/match \*\nexit 0\n$/, 'match *\nout Error: mock location not allowed\nexit 1\n');

const readout = (page) => page.locator('#readout-current').textContent();

test('a refused teleport leaves the shown position where it was', async () => {
  await withApp({ scenario: REFUSING_PHONE }, async ({ page, server }) => {
    await connectPhone(page);
    const before = await readout(page);
    const marker = await markerPosition(page);
    await openTab(page, '傳送');
    await page.locator('#teleport-coords').fill('25.0400, 121.5700');
    await page.locator('#teleport-go').click();
    await eventually(async () => (await page.locator('#teleport-msg').getAttribute('data-kind')) === 'error', 'refusal shown');
    assert.match(await page.locator('#teleport-msg').textContent(), /定位寫入失敗/);
    // Several polls later the page still shows where the phone is.
    await page.waitForTimeout(2000);
    assert.equal(await readout(page), before);
    assert.deepEqual(await markerPosition(page), marker);
    assert.equal(await page.locator('#gps-indicator').getAttribute('data-state'), 'real');
    assert.ok(server.adbCalls().length > 0);
  });
});

test('the device pill follows the server, and no pill stays green while the server is down', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '傳送');
    await page.locator('#teleport-coords').fill('25.0340, 121.5660');
    await page.locator('#teleport-go').click();
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'simulated', 'simulating');
    const pill = page.locator('#device-pill');
    assert.equal(await pill.getAttribute('data-state'), 'on');

    server.setScenario(NO_PHONE_SCENARIO);
    await eventually(async () => (await pill.getAttribute('data-state')) === 'lost', 'unplugged', 12000);
    server.setScenario(ANDROID_PHONE.scenario);
    await eventually(async () => (await pill.getAttribute('data-state')) === 'on', 'plugged in again', 12000);
    assert.match(await pill.textContent(), /Google Pixel 7 · 已連接/);
    await openTab(page, '裝置');
    assert.match(await page.locator('#devices-msg').textContent(), /已重新連線/);

    server.child.kill('SIGKILL');
    await eventually(async () => (await page.locator('#gps-indicator').getAttribute('data-state')) === 'unknown',
      'the GPS pill gives up its green', 8000);
    await eventually(async () => (await pill.getAttribute('data-state')) === 'unknown', 'the device pill too', 8000);
    assert.match(await pill.textContent(), /Tarvolo 未回應/);
  });
});
