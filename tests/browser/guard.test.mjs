// What keeps a user from jumping by mistake: a strict coordinate box, a
// confirmation beyond the distance limit, a cool-down that holds the next far
// jump, a question before a map click ends a walk, and the offer to walk to a
// far route start.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { answerDialog, closeBrowser, connectPhone, eventually, openTab, withApp } from './harness.mjs';

after(closeBrowser);

const near = (a, b, tol = 2e-4) => Math.abs(a.lat - b.lat) < tol && Math.abs(a.lng - b.lng) < tol;

async function typeTeleport(page, text) {
  await page.locator('#teleport-coords').fill(text);
  await page.locator('#teleport-go').click();
}

test('typos are refused, 0, 0 and far jumps ask first, and a cool-down holds the next far jump', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '傳送');
    for (const [typo, reason] of [
      ['25.033, 12l.565', /「l」/], ['25.03.30, 121.5654', /兩個以上的小數點/], ['1e1, 1e2', /科學記號/],
    ]) {
      await typeTeleport(page, typo);
      assert.match(await page.locator('#teleport-msg').textContent(), reason);
      assert.equal(await page.locator('#teleport-msg').getAttribute('data-kind'), 'error');
    }
    await typeTeleport(page, '0, 0');
    assert.match(await answerDialog(page, '取消'), /0, 0/);
    assert.match(await page.locator('#teleport-msg').textContent(), /已取消傳送/);
    assert.equal(server.writtenLocations().length, 0, 'nothing reached the phone');

    // The first teleport starts from the real GPS: nothing to compare with.
    const home = { lat: 25.034, lng: 121.566 };
    await typeTeleport(page, '25.0340, 121.5660');
    await eventually(async () => (await page.locator('#teleport-msg').getAttribute('data-kind')) === 'ok', 'first teleport');
    assert.equal(await page.locator('dialog.ask').count(), 0);

    // Cool-down on, at 3600 km/h: a 1.77 km jump cools down for about 2 s.
    await page.locator('#jump-guard summary').click();
    await page.locator('#guard-cooldown').check();
    await page.locator('#guard-speed').fill('3600');
    await page.locator('#guard-speed').dispatchEvent('change');
    await typeTeleport(page, '25.0500, 121.5660');
    assert.match(await answerDialog(page, '確定傳送'), /距離目前位置 1\.7\d 公里，超過你設定的上限（1\.00 公里）/);
    await eventually(async () => /距離原本位置 1\.7\d 公里/.test(await page.locator('#teleport-msg').textContent()),
      'the distance is shown with the result');
    await page.locator('#jump-cooldown').waitFor({ state: 'visible' });

    // The next far jump waits for the cool-down; moving the clock on ends it.
    await typeTeleport(page, '25.0340, 121.5660');
    assert.match(await answerDialog(page, '倒數結束後自動傳送'), /冷卻還剩/);
    assert.match(await page.locator('#jump-cooldown-text').textContent(), /結束後自動傳送/);
    const writes = server.writtenLocations().length;
    assert.ok(!near(server.writtenLocations().at(-1), home), 'held back while cooling down');
    await page.evaluate(() => { const real = Date.now; window.tarvoloClock.now = () => real() + 60000; });
    await eventually(() => server.writtenLocations().length > writes && near(server.writtenLocations().at(-1), home),
      'the waiting jump goes once the cool-down ends');

    // Settings survive a reload.
    await page.reload();
    await openTab(page, '傳送');
    assert.equal(await page.locator('#guard-cooldown').isChecked(), true);
    assert.equal(await page.locator('#guard-speed').inputValue(), '3600');
  });
});

test('a far route start offers to walk there, and a map click during the walk asks first', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '傳送');
    const here = { lat: 25.033, lng: 121.5654 };
    await typeTeleport(page, '25.0330, 121.5654');
    await eventually(async () => (await page.locator('#teleport-msg').getAttribute('data-kind')) === 'ok', 'teleport');

    // The list starts about 780 m north: walk there first.
    await openTab(page, '路線');
    await page.locator('#custom-text').fill('25.0400, 121.5654\n25.0410, 121.5660');
    await page.locator('#custom-start').click();
    assert.match(await answerDialog(page, /先走到起點/), /路線起點距離目前位置 7\d\d 公尺/);
    await eventually(async () => /先從目前位置走到起點/.test(await page.locator('#custom-msg').textContent()), 'walk started');
    const first = await eventually(() => server.writtenLocations()[1], 'walk writes');
    assert.ok(near(first, here, 5e-4), `the walk starts where the phone was: ${JSON.stringify(first)}`);

    // A stray click on the map does not end the walk unasked.
    const box = await page.locator('#map').boundingBox();
    await page.mouse.click(box.x + box.width - 80, box.y + box.height / 2);
    assert.match(await answerDialog(page, '繼續路線'), /會停止路線/);
    await page.waitForTimeout(700);
    assert.equal(await page.locator('#walk-status').getAttribute('data-state'), 'walking');
    await page.mouse.click(box.x + box.width - 80, box.y + box.height / 2);
    await answerDialog(page, '停止路線並傳送');
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'idle', 'walk ended by the teleport');
  });
});
