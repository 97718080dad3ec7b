// Walks tell the truth about the phone: a speed change or a reversal goes on
// from where the phone is, and a walk whose positions stop reaching the phone
// says so, turns the pill and stops.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { ANDROID_PHONE, closeBrowser, connectPhone, eventually, openTab, withApp } from './harness.mjs';

after(closeBrowser);

// The phone is listed and connects, but refuses every location write.
const REFUSING_PHONE = ANDROID_PHONE.scenario
  .replace('match -s * emu geo fix *\nout OK\n', '')
  .replace(/match \*\nexit 0\n$/, 'match *\nout Error: mock location not allowed\nexit 1\n');

// adb once the cable is pulled: nothing listed, every device command refused.
const UNPLUGGED = `
match devices*
out List of devices attached
match *
err error: device 'emulator-5554' not found
exit 1
`;

// One 1.1 km leg northwards and a second one: far-apart route points.
const LONG_ROUTE = '25.0330, 121.5654\n25.0430, 121.5654\n25.0530, 121.5654';
// Jitter of a position plus one step at 30 m/s, in degrees of latitude.
const SLACK = 2e-4;

const walkState = (page) => page.locator('#walk-status').getAttribute('data-state');
const pillState = (page) => page.locator('#gps-indicator').getAttribute('data-state');

async function startLongWalk(page, speed) {
  await openTab(page, '路線');
  await page.locator('#speed-input').fill(String(speed));
  await page.locator('#custom-text').fill(LONG_ROUTE);
  await page.locator('#custom-start').click();
  await eventually(async () => /自訂路線開始/.test(await page.locator('#custom-msg').textContent()), 'walk started');
}

const lats = (server, from = 0) => server.writtenLocations().slice(from).map((p) => p.lat);

test('a speed change and a reversal go on from where the phone is', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await startLongWalk(page, 30);
    await eventually(() => lats(server).some((l) => l > 25.0335), 'the phone moved some way along the leg', 15000);

    // A preset while walking: no jump back to the route point behind.
    const beforePreset = server.writtenLocations().length;
    await page.locator('#speed-presets [data-preset="walk"]').click();
    await eventually(async () => /速度已更新為 1\.4/.test(await page.locator('#walk-msg').textContent()), 'speed applied');
    await eventually(() => lats(server).length >= beforePreset + 4, 'walking on at the new speed');
    const afterPreset = lats(server, beforePreset - 1);
    for (let i = 1; i < afterPreset.length; i += 1) {
      assert.ok(afterPreset[i] > afterPreset[i - 1] - SLACK, `no jump back: ${afterPreset[i - 1]} -> ${afterPreset[i]}`);
    }

    // "套用速度" while paused: held in place, then on from there.
    await page.locator('#walk-pause').click();
    await eventually(async () => (await walkState(page)) === 'paused', 'paused');
    await page.locator('#speed-input').fill('30');
    const beforeApply = server.writtenLocations().length;
    await page.locator('#walk-speed').click();
    await eventually(async () => /速度已更新為 30\.0/.test(await page.locator('#walk-msg').textContent()), 'speed applied while paused');
    assert.equal(await walkState(page), 'paused');
    await page.locator('#walk-pause').click();
    await eventually(() => lats(server).length >= beforeApply + 6, 'walking on after resuming');
    const afterApply = lats(server, beforeApply - 1);
    for (let i = 1; i < afterApply.length; i += 1) {
      assert.ok(afterApply[i] > afterApply[i - 1] - SLACK, `no jump back: ${afterApply[i - 1]} -> ${afterApply[i]}`);
    }

    // Reversal: the phone turns at the next step instead of going on to the next route point.
    const beforeReverse = server.writtenLocations().length;
    await page.locator('#walk-reverse').click();
    await eventually(async () => /方向：反向/.test(await page.locator('#walk-msg').textContent()), 'reversed');
    const turnedNear = Math.max(...lats(server, beforeReverse - 1));
    await eventually(() => lats(server).length >= beforeReverse + 8, 'walking back');
    const back = lats(server, beforeReverse);
    for (const l of back) assert.ok(l < turnedNear + SLACK, `no step onwards after the reversal: ${l} > ${turnedNear}`);
    assert.ok(back.at(-1) < turnedNear - SLACK, `walking back: ${back.at(-1)} after ${turnedNear}`);

    await page.locator('#walk-stop').click();
    await eventually(async () => (await walkState(page)) === 'idle', 'stopped');
  });
});

test('an unplug mid-walk shows the failure, turns the pill and stops the walk', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await startLongWalk(page, 10);
    await eventually(async () => (await pillState(page)) === 'simulated', 'walking pill');
    await eventually(() => server.writtenLocations().length >= 3, 'the phone receives the walk');

    server.setScenario(UNPLUGGED);
    await eventually(async () => (await walkState(page)) === 'error', 'the walk panel shows the failure', 20000);
    await eventually(async () => (await pillState(page)) === 'error', 'the pill turns');
    await eventually(async () => /已停止行走/.test(await page.locator('#walk-msg').textContent()), 'the walk stopped', 20000);
    assert.equal(await page.locator('#walk-msg').getAttribute('data-kind'), 'error');
    assert.match(await page.locator('#walk-msg').textContent(), /定位連續 3 次寫入失敗/);
    assert.match(await page.locator('#walk-state').textContent(), /已停止：定位沒有寫入手機/);
    assert.match(await page.locator('#gps-indicator-text').textContent(), /定位寫入失敗 · 已停止行走/);
    assert.equal(await page.locator('#walk-stop').isDisabled(), true);
    // Nothing tries the phone any more.
    const calls = server.adbCalls().filter((a) => a.includes('set-test-provider-location')).length;
    await page.waitForTimeout(1500);
    assert.equal(server.adbCalls().filter((a) => a.includes('set-test-provider-location')).length, calls);
    const status = await page.evaluate(async () => (await fetch('/api/walk/status')).json());
    assert.equal(status.is_walking, false);
    assert.equal(status.write_failures, 3);
  });
});

test('a phone that refuses mock locations: the walk reports it and stops', async () => {
  await withApp({ scenario: REFUSING_PHONE }, async ({ page }) => {
    await connectPhone(page);
    const before = await page.locator('#readout-current').textContent();
    await startLongWalk(page, 10);
    await eventually(async () => (await pillState(page)) === 'error', 'the pill turns', 20000);
    await eventually(async () => /已停止行走/.test(await page.locator('#walk-msg').textContent()), 'the walk stopped', 20000);
    assert.match(await page.locator('#walk-msg').textContent(), /允許模擬位置/);
    assert.equal(await walkState(page), 'error');
    // Not one position reached the phone: the page still shows where it is.
    assert.equal(await page.locator('#readout-current').textContent(), before);
  });
});

test('the walk speeds shown and checked are the ones /api/env reports, read once', async () => {
  await withApp({}, async ({ page }) => {
    await eventually(async () => /^v\d/.test(await page.locator('#app-version').textContent()), 'version from /api/env');
    const envCalls = await page.evaluate(() =>
      performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === '/api/env').length);
    assert.equal(envCalls, 1);

    await openTab(page, '路線');
    const field = page.locator('#speed-input');
    assert.deepEqual(
      [await field.getAttribute('min'), await field.getAttribute('max'), await field.inputValue()], ['0.3', '30', '5.0']);
    const preset = page.locator('#speed-presets [data-preset="default"]');
    assert.equal(await preset.getAttribute('aria-label'), '預設 18 km/h（5.0 m/s）');
    assert.equal(await preset.getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#speed-kmh').textContent(), '≈ 18 km/h');
    assert.equal(await page.locator('#joystick-speed option').first().textContent(), '預設：18 km/h（5.0 m/s）');

    await page.locator('#custom-text').fill(LONG_ROUTE);
    for (const [speed, refused] of [['31', true], ['0.2', true], ['30', false], ['0.3', false]]) {
      await field.fill(speed);
      await page.locator('#custom-start').click();
      const text = await eventually(async () => page.locator('#custom-msg').textContent(), `answer at ${speed} m/s`);
      assert.equal(text === '速度必須介於 0.3 到 30 m/s。', refused, `${speed} m/s: ${text}`);
    }
  });
});
