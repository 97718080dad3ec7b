// Draws every shipped theme-park walkway network with Leaflet over a plain
// background (no map tiles here), with a metric scale and the 1.5 km limit
// around the park's position, and saves one screenshot per park in
// <screenshots>/park-networks/ for a person to judge the shape. The test
// checks that Leaflet drew every edge and node inside the view.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { chromium } from 'playwright-core';
import { repoRoot, screenshotDir } from './harness.mjs';

const catalog = JSON.parse(fs.readFileSync(path.join(repoRoot, 'resources', 'data', 'theme_parks.json'), 'utf8'));
const withNetwork = catalog.parks.filter((p) => p.walk_network);
const leafletDir = path.join(repoRoot, 'node_modules', 'leaflet', 'dist');

let browser = null;
after(async () => {
  await browser?.close();
});

function page(park) {
  const data = JSON.stringify({
    name: `${park.name} ${park.name_en}`,
    lat: park.lat,
    lng: park.lng,
    nodes: park.walk_network.nodes,
    edges: park.walk_network.edges,
  });
  return `<!doctype html><html><head><meta charset="utf-8">
<style>${fs.readFileSync(path.join(leafletDir, 'leaflet.css'), 'utf8')}
html, body, #map { margin: 0; width: 100%; height: 100%; background: #f4f1ea; }
#title { position: absolute; top: 8px; left: 50px; z-index: 1000; font: 16px sans-serif; background: #fff; padding: 4px 8px; }
</style></head><body><div id="title"></div><div id="map"></div>
<script>${fs.readFileSync(path.join(leafletDir, 'leaflet.js'), 'utf8')}</script>
<script>
const park = ${data};
const map = L.map('map', { zoomSnap: 0.25, attributionControl: false });
L.control.scale({ metric: true, imperial: false, maxWidth: 200 }).addTo(map);
L.circle([park.lat, park.lng], { radius: 1500, color: '#c33', weight: 1, dashArray: '6 6', fill: false }).addTo(map);
for (const [a, b] of park.edges) L.polyline([park.nodes[a], park.nodes[b]], { color: '#1f5fbf', weight: 3, className: 'edge' }).addTo(map);
for (const n of park.nodes) L.circleMarker(n, { radius: 3, color: '#123', weight: 1, fillOpacity: 1, className: 'node' }).addTo(map);
L.circleMarker([park.lat, park.lng], { radius: 6, color: '#c33', fillOpacity: 0.6 }).addTo(map);
map.fitBounds(L.latLngBounds(park.nodes).extend([park.lat, park.lng]), { padding: [40, 40] });
document.getElementById('title').textContent = park.name + ' · ' + park.nodes.length + ' nodes · ' + park.edges.length + ' edges';
window.drawn = true;
</script></body></html>`;
}

test('every park marked verified has a drawn network', () => {
  for (const p of catalog.parks) {
    if (p.verifiedBoundary) assert.ok(p.walk_network, `${p.id} is verified without a network`);
  }
  assert.ok(withNetwork.length >= 10, `only ${withNetwork.length} parks have a network`);
});

test('each park network renders inside the view and is saved as a screenshot', async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND'],
  });
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  await context.route('**/*', (route) => route.abort());
  const outDir = path.join(screenshotDir(), 'park-networks');
  fs.mkdirSync(outDir, { recursive: true });
  try {
    for (const park of withNetwork) {
      const tab = await context.newPage();
      await tab.setContent(page(park));
      await tab.waitForFunction(() => window.drawn === true);
      const edges = await tab.locator('path.edge').count();
      const nodes = await tab.locator('path.node').count();
      assert.equal(edges, park.walk_network.edges.length, `${park.id}: edges drawn`);
      assert.equal(nodes, park.walk_network.nodes.length, `${park.id}: nodes drawn`);
      const outside = await tab.evaluate(() => {
        const box = document.getElementById('map').getBoundingClientRect();
        return [...document.querySelectorAll('path.node')].filter((n) => {
          const r = n.getBoundingClientRect();
          return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom;
        }).length;
      });
      assert.equal(outside, 0, `${park.id}: nodes outside the view`);
      await tab.screenshot({ path: path.join(outDir, `${park.id}.png`) });
      await tab.close();
    }
  } finally {
    await context.close();
  }
});
