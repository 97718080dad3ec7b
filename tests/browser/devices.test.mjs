// Devices panel against the fake adb: listing, connecting with a visible
// progress state, losing the phone, the set-up helper and the Android tools.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  ANDROID_PHONE, NO_PHONE_SCENARIO, closeBrowser, connectPhone, eventually, openTab, screenshotDir, withApp,
} from './harness.mjs';

after(closeBrowser);

// The phone answers `adb devices -l` slowly, so connecting takes a moment.
const SLOW_LISTING = ANDROID_PHONE.scenario.replace('transport_id:1\n', 'transport_id:1\nhang 2\n');

test('a phone is listed, connects with a progress state and its loss is noticed', async () => {
  await withApp({}, async ({ page, server }) => {
    const card = page.locator('.device-card', { hasText: 'Google Pixel 7' });
    await card.waitFor({ timeout: 15000 });
    const badges = await card.locator('.badge').allTextContents();
    assert.deepEqual(badges.slice(0, 3), ['Android', 'USB', 'Android 14']);
    assert.match(await card.textContent(), /emulator-5554/);

    server.setScenario(SLOW_LISTING);
    await card.getByRole('button', { name: /連接/ }).click();
    await page.locator('#connect-progress').waitFor({ timeout: 3000 });
    assert.match(await page.locator('#devices-msg').textContent(), /正在連接 Google Pixel 7/);
    await page.locator('#devices-msg[data-kind="ok"]').waitFor({ timeout: 15000 });
    assert.match(await page.locator('#devices-msg').textContent(), /已連接 Google Pixel 7/);
    assert.match(await page.locator('#device-pill').textContent(), /Google Pixel 7 · 已連接/);
    assert.ok(await card.getByRole('button', { name: /中斷連接/ }).isVisible());
    await page.screenshot({ path: path.join(screenshotDir(), 'device-connected.png') });

    // Unplugged: the status poll notices within a few seconds.
    server.setScenario(NO_PHONE_SCENARIO);
    await eventually(async () => (await page.locator('#devices-msg').getAttribute('data-kind')) === 'error',
      'lost-device message', 12000);
    assert.match(await page.locator('#devices-msg').textContent(), /Google Pixel 7 已失去連線/);
    assert.match(await page.locator('#device-pill').textContent(), /已離線/);
  });
});

test('connect and disconnect through the list; set-up helper and Android tools answer in place', async () => {
  await withApp({}, async ({ page, server }) => {
    const card = page.locator('.device-card', { hasText: 'Google Pixel 7' });
    await card.waitFor({ timeout: 15000 });
    await card.getByRole('button', { name: /連接/ }).click();
    await page.locator('#devices-msg[data-kind="ok"]').waitFor({ timeout: 15000 });
    await card.getByRole('button', { name: /中斷連接/ }).click();
    await eventually(async () => /已中斷/.test(await page.locator('#devices-msg').textContent()), 'disconnect');
    assert.match(await page.locator('#device-pill').textContent(), /未連接裝置/);

    // The set-up helper opens the developer options on the authorised phone.
    await page.locator('summary', { hasText: '設定助手' }).click();
    await page.locator('#setup-android').click();
    const setup = page.locator('#setup-msg .msg');
    await eventually(async () => (await setup.getAttribute('data-kind')) === 'ok', 'setup answer', 15000);
    assert.match(await setup.textContent(), /已在手機開啟「開發者選項」/);
    assert.ok(server.adbCalls().some((a) => a.join(' ').includes('APPLICATION_DEVELOPMENT_SETTINGS')));

    // Android tools: adb status, a refused pairing, a Wi-Fi connect.
    await page.locator('summary', { hasText: 'Android 工具' }).click();
    await eventually(async () => /已安裝/.test(await page.locator('#adb-status').textContent()), 'adb status');
    await page.locator('#wifi-pair-form input[name="ip"]').fill('192.168.1.20');
    await page.locator('#wifi-pair-form button').click();
    await eventually(async () => /請輸入 IP、Port 和配對碼/.test(await page.locator('#wifi-pair-msg').textContent()),
      'pair refusal');
    assert.equal(await page.locator('#wifi-pair-msg').getAttribute('data-kind'), 'error');

    server.setScenario(`match connect 192.168.1.20:5555\nout connected to 192.168.1.20:5555\n${ANDROID_PHONE.scenario}`);
    await page.locator('#wifi-connect-form input[name="ip"]').fill('192.168.1.20');
    await page.locator('#wifi-connect-form button').click();
    await eventually(async () => /已連接: 192\.168\.1\.20:5555/.test(await page.locator('#wifi-connect-msg').textContent()),
      'wifi connect', 15000);
    await eventually(async () => /192\.168\.1\.20:5555/.test(await page.locator('#wifi-device-list').textContent()),
      'wifi device listed');
  });
});

// A second phone waits for "允許 USB 偵錯" on its screen.
const WITH_UNAUTHORIZED = ANDROID_PHONE.scenario.replace('transport_id:1\n',
  'transport_id:1\nout R58N123ABC             unauthorized usb:1-2 transport_id:2\n');
// Only the unauthorized phone is plugged in.
const ONLY_UNAUTHORIZED = `
match devices -l
out List of devices attached
out R58N123ABC             unauthorized usb:1-2 transport_id:2
match *
exit 1
`;

test('a phone waiting for "允許 USB 偵錯" is shown with the hint instead of "尚未找到手機"', async () => {
  await withApp({ scenario: ONLY_UNAUTHORIZED }, async ({ page, server }) => {
    const waiting = page.locator('.device-card', { hasText: 'R58N123ABC' });
    await waiting.waitFor({ timeout: 15000 });
    assert.match(await waiting.textContent(), /等待允許 USB 偵錯/);
    assert.match(await waiting.textContent(), /允許 USB 偵錯嗎？/);
    assert.equal(await waiting.getByRole('button').count(), 0);  // nothing to connect yet
    assert.doesNotMatch(await page.locator('#device-list').textContent(), /尚未找到手機/);
    await page.screenshot({ path: path.join(screenshotDir(), 'device-unauthorized.png') });

    // Allowed on the phone, and listed among the usable ones beside another waiting phone.
    server.setScenario(WITH_UNAUTHORIZED);
    await page.locator('#devices-refresh').click();
    await page.locator('.device-card', { hasText: 'Google Pixel 7' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.device-card', { hasText: 'R58N123ABC' }).count(), 1);
  });
});

// The phone is gone for adb: every command fails as adb fails without it.
const UNPLUGGED = `
match devices*
out List of devices attached
match *
err error: device 'emulator-5554' not found
exit 1
`;

test('after a short unplug the phone is written by its preferred method again, through one shell', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '傳送');
    await page.locator('#teleport-coords').fill('25.0340, 121.5660');
    await page.locator('#teleport-go').click();
    await eventually(() => server.writtenLocations().length >= 1, 'first write');

    // Going: still listed, but every write fails.
    server.setScenario(UNPLUGGED.replace('match devices*\nout List of devices attached\n',
      'match devices*\nout List of devices attached\nout emulator-5554\tdevice\n'));
    await page.locator('#teleport-coords').fill('25.0345, 121.5665');
    await page.locator('#teleport-go').click();
    await eventually(async () => (await page.locator('#teleport-msg').getAttribute('data-kind')) === 'error',
      'refused while going', 15000);

    server.setScenario(UNPLUGGED);
    const pill = page.locator('#device-pill');
    await eventually(async () => (await pill.getAttribute('data-state')) === 'lost', 'unplugged', 12000);
    server.setScenario(ANDROID_PHONE.scenario);
    await eventually(async () => (await pill.getAttribute('data-state')) === 'on', 'plugged in again', 12000);

    const before = server.writtenLocations().length;
    await page.locator('#teleport-coords').fill('25.0350, 121.5670');
    await page.locator('#teleport-go').click();
    await eventually(() => server.writtenLocations().length > before, 'write after the unplug', 10000);
    const lines = server.adbCalls().map((a) => a.join(' '));
    assert.ok(!lines.some((l) => l.includes('start-foreground-service')), 'the helper app was never used');
    assert.match(lines.filter((l) => l.includes('set-test-provider-location')).at(-1), /--location 25\.035,121\.567 /);
    // The writes went through the open shell, not one adb process per command.
    const processes = server.adbProcesses().map((a) => a.join(' '));
    assert.ok(processes.includes('-s emulator-5554 shell'), processes.join('\n'));
    assert.ok(!processes.some((p) => p.includes('set-test-provider-location')), processes.join('\n'));
  });
});
