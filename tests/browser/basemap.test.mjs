// Without map tiles the page draws land, coastlines and borders from the
// shipped Natural Earth data under the coordinate grid.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, eventually, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

test('an offline map shows land and sea around Taiwan under the grid', async () => {
  await withApp({}, async ({ page, consoleErrors }) => {
    await page.locator('#map-offline').waitFor({ state: 'visible', timeout: 10000 });
    await page.evaluate(() => window.tarvoloMap.map.setView([23.7, 121], 6, { animate: false }));
    await page.locator('.offline-basemap canvas').first().waitFor({ timeout: 15000 });
    // Sample the basemap where the map shows the island and the strait.
    const colours = await eventually(() => page.evaluate(() => {
      const { map } = window.tarvoloMap;
      const sample = (lat, lng) => {
        const p = map.latLngToContainerPoint([lat, lng]);
        for (const canvas of document.querySelectorAll('.offline-basemap canvas')) {
          const r = canvas.getBoundingClientRect();
          const m = map.getContainer().getBoundingClientRect();
          const x = Math.floor(m.left + p.x - r.left);
          const y = Math.floor(m.top + p.y - r.top);
          if (x >= 0 && y >= 0 && x < canvas.width && y < canvas.height) {
            return [...canvas.getContext('2d').getImageData(x, y, 1, 1).data].join(',');
          }
        }
        return null;
      };
      const land = sample(23.7, 121.0);   // Central Mountain Range
      const sea = sample(24.0, 119.6);    // Taiwan Strait
      return land && sea ? { land, sea } : null;
    }), 'basemap tiles drawn', 15000);
    assert.notEqual(colours.land, colours.sea, 'land and sea differ');
    // The grid still draws its labels, now over the basemap.
    assert.ok(await page.locator('.leaflet-tile-container canvas').count() > 0);
    await page.screenshot({ path: path.join(screenshotDir(), 'offline-basemap.png') });
    assert.deepEqual(consoleErrors, []);
  });
});
