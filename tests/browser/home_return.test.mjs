// The home-return section of the explore tab against the real server and the
// fake adb phone: this computer's position where the system has none, a home
// point picked on the map, start, pause, resume, stop and the last jumps.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  closeBrowser, connectPhone, eventually, openTab, screenshotDir, withApp,
} from './harness.mjs';

const SMALL = { width: 900, height: 600 };
const near = (a, b, tol = 2e-4) => Math.abs(a.lat - b.lat) < tol && Math.abs(a.lng - b.lng) < tol;

after(closeBrowser);

test('home-return: a point picked on the map, start, pause, resume, stop, with the last jumps', async () => {
  for (const viewport of [undefined, SMALL]) {
    await withApp({ viewport, timezoneId: 'Asia/Tokyo' }, async ({ page, server, consoleErrors }) => {
      await connectPhone(page);
      await openTab(page, '探索');
      const section = page.locator('#ruvo');
      await section.scrollIntoViewIfNeeded();
      assert.equal(await page.locator('#ruvo-state').textContent(), '未啟動');
      for (const id of ['#ruvo-pause', '#ruvo-resume', '#ruvo-stop']) assert.ok(await page.locator(id).isDisabled(), id);

      // This computer's own position: the server cannot take it here, and says what to do.
      await page.locator('#ruvo-start').click();
      await eventually(async () => (await page.locator('#ruvo-msg').getAttribute('data-kind')) === 'error', 'a refusal');
      assert.ok((await page.locator('#ruvo-msg').textContent()).length > 0);
      assert.equal(await page.locator('#ruvo-state').textContent(), '未啟動');

      // A point on the map: the click chooses the home point and teleports nowhere.
      await page.locator('#ruvo-home-map').check();
      await page.locator('#ruvo-start').click();
      assert.equal(await page.locator('#ruvo-msg').textContent(), '請先在地圖上點選你的真實位置。');
      await page.locator('#ruvo-pick').click();
      assert.equal(await page.locator('#map-mode-badge').textContent(), '點擊地圖：選擇真實位置');
      const box = await page.locator('#map').boundingBox();
      await page.mouse.click(box.x + box.width / 2 + 40, box.y + box.height / 2 + 30);
      const chosen = await eventually(async () => {
        const m = /已選：(-?[\d.]+),\s*(-?[\d.]+)/.exec(await page.locator('#ruvo-home-point').textContent());
        return m && { lat: Number(m[1]), lng: Number(m[2]) };
      }, 'the picked point');
      assert.equal(await page.locator('#map-mode-badge').textContent(), '點擊地圖：傳送');
      assert.equal(await page.locator('.ruvo-home-marker').count(), 1);
      await new Promise((r) => setTimeout(r, 300));
      assert.ok(!server.writtenLocations().some((p) => near(p, chosen)), 'the pick is no teleport');

      await page.locator('#ruvo-interval').fill('5');
      await page.locator('#ruvo-start').click();
      await eventually(async () => /已啟動/.test(await page.locator('#ruvo-msg').textContent()), 'started');
      await eventually(() => server.writtenLocations().some((p) => near(p, chosen)), 'the phone goes home first');
      await eventually(async () => (await page.locator('#ruvo-state').textContent()) === '執行中 · 每 5 秒切換', 'running');
      await eventually(async () => /已記住的真實位置/.test(await page.locator('#ruvo-history').textContent()), 'the jump is listed');
      await section.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(screenshotDir(), `home-return-${viewport ? 'small' : 'default'}.png`) });

      if (!viewport) {
        // The second jump goes to a city on the user's clock (+9 here), listed by the poll.
        await eventually(async () => (await page.locator('#ruvo-history li').count()) >= 2, 'a city jump', 15000);
        assert.match(await page.locator('#ruvo-history li').first().textContent(), /Ruvo回家 · /);
      }

      await page.locator('#ruvo-pause').click();
      await eventually(async () => (await page.locator('#ruvo-state').textContent()) === '已暫停', 'paused');
      assert.ok(await page.locator('#ruvo-pause').isDisabled());
      await page.locator('#ruvo-resume').click();
      await eventually(async () => /執行中/.test(await page.locator('#ruvo-state').textContent()), 'resumed');
      await page.locator('#ruvo-stop').click();
      await eventually(async () => (await page.locator('#ruvo-state').textContent()) === '未啟動', 'stopped');
      assert.ok(await page.locator('#ruvo-stop').isDisabled());
      assert.ok((await page.locator('#ruvo-history li').count()) >= 1, 'the last jumps stay after a stop');
      assert.deepEqual(consoleErrors, []);
    });
  }
});
