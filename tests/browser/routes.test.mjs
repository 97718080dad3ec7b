// Route workbench: a drawn route is saved, survives a reload, is loaded,
// renamed, exported as GPX and deleted; GPX files come in by the file picker
// or by dropping them on the map, and a bad file says why.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, connectPhone, eventually, openTab, repoRoot, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

const SMALL = { width: 900, height: 600 };
const FIXTURES = path.join(repoRoot, 'tests', 'fixtures', 'gpx');

async function drawByList(page, points) {
  await page.locator('#custom-text').fill(points.map((p) => `${p.lat}, ${p.lng}`).join('\n'));
  await page.locator('#custom-to-route').click();
  await eventually(async () => (await page.locator('#route-points li').count()) === points.length, 'route drawn');
}

const savedRoutes = (page) => page.locator('#saved-routes li.saved-route');

async function routesFile(server) {
  return JSON.parse(fs.readFileSync(path.join(server.dataDir, 'routes.json'), 'utf8'));
}

async function inWindow(locator, size) {
  const box = await locator.boundingBox();
  return Boolean(box) && box.y >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
}

test('a drawn route is saved, reloaded, loaded, renamed, exported and deleted', async () => {
  await withApp({}, async ({ page, server, consoleErrors }) => {
    await openTab(page, '路線');
    assert.match(await page.locator('#saved-routes').textContent(), /還沒有已存路線/);
    const route = [{ lat: 25.033, lng: 121.5654 }, { lat: 25.0336, lng: 121.5664 }, { lat: 25.0342, lng: 121.5654 }];
    await drawByList(page, route);
    await page.locator('#speed-presets [data-preset="brisk"]').click();
    await page.locator('#walk-loop').check();
    await page.locator('#route-name').fill('  信義區散步 ');
    await page.locator('#route-save').click();
    await eventually(async () => (await savedRoutes(page).count()) === 1, 'route listed');
    assert.match(await page.locator('#routes-msg').textContent(), /已儲存「信義區散步」（3 個路徑點）/);
    assert.match(await savedRoutes(page).first().textContent(), /信義區散步3 點 · .* · 2\.5 m\/s · 循環/);
    const stored = await routesFile(server);
    assert.equal(stored.length, 1);
    assert.deepEqual(Object.keys(stored[0]), ['id', 'name', 'points', 'speed', 'loop', 'ts']);
    assert.deepEqual(stored[0].points, route);

    // A second route, then a reload: both are still there, in order of saving.
    await page.locator('#route-clear').click();
    await drawByList(page, [{ lat: 24.1, lng: 120.6 }, { lat: 24.2, lng: 120.7 }]);
    await page.locator('#walk-loop').uncheck();
    await page.locator('#route-name').fill('');
    await page.locator('#route-save').click();
    await eventually(async () => (await savedRoutes(page).count()) === 2, 'second route listed');
    await page.reload();
    await openTab(page, '路線');
    await eventually(async () => (await savedRoutes(page).count()) === 2, 'routes after reload');
    assert.deepEqual(await savedRoutes(page).locator('.title').allTextContents(), ['信義區散步', '未命名路線']);

    // Loading puts points, speed and loop back in the editor.
    await page.locator('#route-clear').click();
    await page.locator('#speed-presets [data-preset="fast"]').click();
    await savedRoutes(page).first().locator('.place-btn').click();
    assert.equal(await page.locator('#route-points li').count(), 3);
    assert.equal(await page.locator('.route-point').count(), 3);
    assert.equal(await page.locator('#speed-input').inputValue(), '2.5');
    assert.equal(await page.locator('#walk-loop').isChecked(), true);
    assert.match(await page.locator('#routes-msg').textContent(), /已載入「信義區散步」：3 個路徑點/);

    // Changing the loaded route and overwriting it keeps its place and id.
    const id = stored[0].id;
    await page.locator('#walk-loop').uncheck();
    await page.locator('#route-overwrite').click();
    await eventually(async () => (await routesFile(server))[0].loop === false, 'overwritten');
    assert.equal((await routesFile(server))[0].id, id);
    assert.equal((await routesFile(server)).length, 2);

    // Rename in place.
    await page.getByRole('button', { name: '重新命名 信義區散步' }).click();
    await page.getByRole('textbox', { name: '新的路線名稱' }).fill('象山步道');
    await page.getByRole('textbox', { name: '新的路線名稱' }).press('Enter');
    await eventually(async () => (await savedRoutes(page).first().locator('.title').textContent()) === '象山步道', 'renamed');
    assert.equal((await routesFile(server))[0].id, id);
    assert.deepEqual((await routesFile(server))[0].points, route);

    // Export: a GPX file that the import reads back to the same points.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '匯出 GPX 象山步道' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '象山步道.gpx');
    const gpx = fs.readFileSync(await download.path(), 'utf8');
    assert.match(gpx, /<trk>\s*<name>象山步道<\/name>/);
    await page.locator('#route-clear').click();
    await page.locator('#gpx-file').setInputFiles({ name: '象山步道.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.from(gpx) });
    await eventually(async () => /已匯入 象山步道\.gpx：3 個座標點/.test(await page.locator('#routes-msg').textContent()), 'export imported back');
    const drawn = await page.evaluate(() => JSON.parse(localStorage.getItem('tarvolo.walkDraft')).route);
    assert.deepEqual(drawn, route);

    // Delete asks once more on the button.
    const remove = page.getByRole('button', { name: '刪除路線 象山步道' });
    await remove.click();
    assert.equal(await remove.textContent(), '確定？');
    assert.equal(await savedRoutes(page).count(), 2);
    await remove.click();
    await eventually(async () => (await savedRoutes(page).count()) === 1, 'deleted');
    assert.match(await page.locator('#routes-msg').textContent(), /已刪除「象山步道」/);
    assert.equal((await routesFile(server)).length, 1);
    assert.deepEqual(consoleErrors, []);
  });
});

test('GPX files come in by the picker or by dropping them on the map; bad ones say why', async () => {
  await withApp({}, async ({ page, server }) => {
    await connectPhone(page);
    await openTab(page, '路線');
    const message = page.locator('#routes-msg');

    await page.locator('#gpx-file').setInputFiles(path.join(FIXTURES, 'riverside.gpx'));
    await eventually(async () => /已匯入 riverside\.gpx：4 個座標點/.test(await message.textContent()), 'imported by picker');
    assert.equal(await page.locator('#route-points li').count(), 4);
    assert.equal(await page.locator('#route-name').inputValue(), 'riverside');
    // The imported route walks like a drawn one.
    await page.locator('#walk-start').click();
    await eventually(async () => /開始行走：4 個路徑點/.test(await page.locator('#walk-msg').textContent()), 'walk started');
    await page.locator('#walk-stop').click();
    await eventually(async () => (await page.locator('#walk-status').getAttribute('data-state')) === 'idle', 'stopped');

    // Dropped on the map while another tab is open: the route panel shows the result.
    await openTab(page, '清單');
    const drop = async (files) => {
      await page.evaluate(async (list) => {
        const transfer = new DataTransfer();
        for (const f of list) transfer.items.add(new File([f.text], f.name, { type: 'application/gpx+xml' }));
        const area = document.querySelector('.map-area');
        area.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        area.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, files);
    };
    await drop([{ name: 'waypoints_1_0.gpx', text: fs.readFileSync(path.join(FIXTURES, 'waypoints_1_0.gpx'), 'utf8') }]);
    await eventually(async () => /已匯入 waypoints_1_0\.gpx：2 個座標點/.test(await message.textContent()), 'imported by drop');
    assert.equal(await page.locator('#panel-walk').isVisible(), true);
    assert.equal(await page.locator('.drop-overlay').isHidden(), true);

    const cases = [
      { name: 'notes.gpx', text: 'lat,lng\n25,121\n', error: 'GPX 解析失敗或無座標點' },
      { name: 'routes.gpx', text: '<gpx><rte><rtept lat="1" lon="2"/></rte></gpx>', error: 'GPX 解析失敗或無座標點' },
      { name: 'track.xml', text: '<gpx/>', error: '僅支援 .gpx 檔案' },
    ];
    for (const c of cases) {
      await drop([c]);
      await eventually(async () => (await message.textContent()) === c.error, c.name);
      assert.equal(await message.getAttribute('data-kind'), 'error');
    }
    await drop(cases.slice(0, 2));
    await eventually(async () => /一次只能匯入一個/.test(await message.textContent()), 'two files refused');
    // A file at the size limit still overflows the request with its form wrapping: the server's refusal
    // reads as the size limit, not as a broken server.
    await page.locator('#gpx-file').setInputFiles({ name: 'full.gpx', mimeType: 'application/gpx+xml', buffer: Buffer.alloc(8 * 1024 * 1024, 0x20) });
    await eventually(async () => (await message.textContent()) === 'GPX 檔案太大（上限 8 MB）。', 'oversized request refused');
    // The route from before stays after failed imports.
    assert.equal(await page.locator('#route-points li').count(), 2);
    assert.equal(fs.readdirSync(path.join(server.dataDir, 'gpx')).length, 0, 'no upload left behind');
  });
});

test('a damaged routes.json is reported and left alone; a large import shows as a line', async () => {
  await withApp({}, async ({ page, server }) => {
    fs.mkdirSync(server.dataDir, { recursive: true });
    fs.writeFileSync(path.join(server.dataDir, 'routes.json'), '{"mine": true}');
    await openTab(page, '路線');
    await page.reload();
    await openTab(page, '路線');
    const message = page.locator('#routes-msg');
    await eventually(async () => /已存路線格式錯誤，請備份後移除 routes\.json。/.test(await message.textContent()), 'format error shown');
    await drawByList(page, [{ lat: 1, lng: 1 }, { lat: 1.001, lng: 1 }]);
    await page.locator('#route-save').click();
    await eventually(async () => /格式錯誤/.test(await message.textContent()) && !(await page.locator('#route-save').isDisabled()), 'save refused');
    assert.equal(fs.readFileSync(path.join(server.dataDir, 'routes.json'), 'utf8'), '{"mine": true}');

    // 5,000 points: a line on the map, a short list, no markers.
    let gpx = '<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>';
    for (let i = 0; i < 5000; i += 1) gpx += `<trkpt lat="${(25 + i * 1e-5).toFixed(5)}" lon="121.5"/>`;
    gpx += '</trkseg></trk></gpx>';
    const file = path.join(server.dir, 'long.gpx');
    fs.writeFileSync(file, gpx);
    await page.locator('#gpx-file').setInputFiles(file);
    await eventually(async () => /5000 個座標點/.test(await message.textContent()), 'large import');
    assert.equal(await page.locator('.route-point').count(), 0);
    assert.ok((await page.locator('#route-points li').count()) <= 4);
    assert.match(await page.locator('#route-points').textContent(), /另有 4997 個路徑點/);
  });
});

for (const size of [SMALL, null]) {
  const label = size ? `${size.width} × ${size.height}` : 'the default size';
  test(`the workbench is usable at ${label}`, async () => {
    await withApp(size ? { viewport: size } : {}, async ({ page }) => {
      const viewport = page.viewportSize();
      await openTab(page, '路線');
      await drawByList(page, [{ lat: 25.04, lng: 121.56 }, { lat: 25.05, lng: 121.57 }]);
      await page.locator('#route-name').fill('一條名字很長很長很長很長很長很長很長很長很長很長很長很長很長很長的路線');
      await page.locator('#route-save').click();
      await eventually(async () => (await savedRoutes(page).count()) === 1, 'saved');
      const item = savedRoutes(page).first();
      for (const control of [item.locator('.place-btn'), item.getByRole('button', { name: /^刪除路線/ }),
        item.getByRole('button', { name: /^匯出 GPX/ }), page.locator('#gpx-import'), page.locator('#route-save')]) {
        // Scrolled to the middle of the panel, the control is in the window and
        // not under the walk controls that stay at the panel's foot.
        await control.evaluate((el) => el.scrollIntoView({ block: 'center' }));
        assert.ok(await inWindow(control, viewport), 'control within the window');
        const onTop = await control.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        });
        assert.ok(onTop, `${await control.textContent()} is not covered`);
      }
      const wide = await page.locator('#panel-walk').evaluate((panel) => {
        const right = panel.getBoundingClientRect().right;
        return [...panel.querySelectorAll('*')].filter((el) => el.getBoundingClientRect().right > right + 0.5 && el.getClientRects().length)
          .map((el) => `${el.tagName}#${el.id}.${el.className}`);
      });
      assert.deepEqual(wide, [], 'nothing sticks out of the panel');
      await item.evaluate((el) => el.scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: path.join(screenshotDir(), `routes-${viewport.width}x${viewport.height}.png`) });
    });
  });
}
