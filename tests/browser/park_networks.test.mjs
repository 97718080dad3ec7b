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

// One page with Leaflet; draw(park) replaces the map's layers with one park.
function page() {
  return `<!doctype html><html><head><meta charset="utf-8">
<style>${fs.readFileSync(path.join(leafletDir, 'leaflet.css'), 'utf8')}
html, body, #map { margin: 0; width: 100%; height: 100%; background: #f4f1ea; }
#title { position: absolute; top: 8px; left: 50px; z-index: 1000; font: 16px sans-serif; background: #fff; padding: 4px 8px; }
</style></head><body><div id="title"></div><div id="map"></div>
<script>${fs.readFileSync(path.join(leafletDir, 'leaflet.js'), 'utf8')}</script>
<script>
const map = L.map('map', { zoomSnap: 0.25, attributionControl: false, fadeAnimation: false, zoomAnimation: false });
L.control.scale({ metric: true, imperial: false, maxWidth: 200 }).addTo(map);
const layer = L.layerGroup().addTo(map);
window.draw = (park) => {
  layer.clearLayers();
  L.circle([park.lat, park.lng], { radius: 1500, color: '#c33', weight: 1, dashArray: '6 6', fill: false }).addTo(layer);
  for (const [a, b] of park.edges) L.polyline([park.nodes[a], park.nodes[b]], { color: '#1f5fbf', weight: 3, className: 'edge' }).addTo(layer);
  for (const n of park.nodes) L.circleMarker(n, { radius: 3, color: '#123', weight: 1, fillOpacity: 1, className: 'node' }).addTo(layer);
  L.circleMarker([park.lat, park.lng], { radius: 6, color: '#c33', fillOpacity: 0.6 }).addTo(layer);
  map.fitBounds(L.latLngBounds(park.nodes).extend([park.lat, park.lng]), { padding: [40, 40], animate: false });
  document.getElementById('title').textContent = park.name + ' · ' + park.nodes.length + ' nodes · ' + park.edges.length + ' edges';
  const box = document.getElementById('map').getBoundingClientRect();
  const nodes = [...document.querySelectorAll('path.node')];
  return {
    edges: document.querySelectorAll('path.edge').length,
    nodes: nodes.length,
    outside: nodes.filter((n) => {
      const r = n.getBoundingClientRect();
      return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom;
    }).length,
  };
};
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
  const tab = await context.newPage();
  try {
    await tab.setContent(page());
    for (const park of withNetwork) {
      const drawn = await tab.evaluate((p) => window.draw(p), {
        name: `${park.name} ${park.name_en}`,
        lat: park.lat,
        lng: park.lng,
        nodes: park.walk_network.nodes,
        edges: park.walk_network.edges,
      });
      assert.equal(drawn.edges, park.walk_network.edges.length, `${park.id}: edges drawn`);
      assert.equal(drawn.nodes, park.walk_network.nodes.length, `${park.id}: nodes drawn`);
      assert.equal(drawn.outside, 0, `${park.id}: nodes outside the view`);
      await tab.screenshot({ path: path.join(outDir, `${park.id}.png`) });
    }
  } finally {
    await context.close();
  }
});
