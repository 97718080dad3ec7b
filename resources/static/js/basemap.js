// Offline basemap: when map tiles cannot be fetched, land, coastlines and
// country borders from Natural Earth (public domain, shipped through the npm
// package world-atlas) are drawn under the coordinate grid, so a user
// without tile access still sees where the phone is. Loaded only then.

const L = window.L;
const TOPOJSON_URL = '/static/vendor/topojson-client/topojson-client.min.js';
const ATLAS_URL = '/static/vendor/world-atlas/countries-50m.json';

// Web Mercator in units of the whole world (0..1 on both axes).
function project(lng, lat) {
  const clamped = Math.max(-85.0511, Math.min(85.0511, lat));
  const s = Math.sin((clamped * Math.PI) / 180);
  return [(lng + 180) / 360, 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)];
}

// Lines as flat projected arrays with their bounding boxes, so a tile only
// draws what crosses it.
function prepare(lines) {
  return lines.filter((line) => line.length > 1).map((line) => {
    const pts = new Float64Array(line.length * 2);
    let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
    line.forEach(([lng, lat], i) => {
      const [x, y] = project(lng, lat);
      pts[i * 2] = x;
      pts[i * 2 + 1] = y;
      minX = Math.min(minX, x); maxX = Math.max(maxX, x);
      minY = Math.min(minY, y); maxY = Math.max(maxY, y);
    });
    return { pts, minX, minY, maxX, maxY };
  });
}

function loadScript(src) {
  if (window.topojson) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`cannot load ${src}`));
    document.head.append(script);
  });
}

async function loadAtlas() {
  const [, response] = await Promise.all([loadScript(TOPOJSON_URL), fetch(ATLAS_URL, { credentials: 'same-origin' })]);
  if (!response.ok) throw new Error(`basemap HTTP ${response.status}`);
  const topo = await response.json();
  const { topojson } = window;
  const land = topojson.feature(topo, topo.objects.land);
  const rings = [];
  for (const f of land.features || [land]) {
    const g = f.geometry;
    const polygons = g.type === 'Polygon' ? [g.coordinates] : g.type === 'MultiPolygon' ? g.coordinates : [];
    for (const polygon of polygons) rings.push(...polygon);
  }
  const borders = topojson.mesh(topo, topo.objects.countries, (a, b) => a !== b);
  return { land: prepare(rings), borders: prepare(borders.coordinates) };
}

function trace(ctx, items, scale, x0, y0, size) {
  const pad = 2 / scale;
  const left = x0 / scale - pad;
  const top = y0 / scale - pad;
  const right = (x0 + size) / scale + pad;
  const bottom = (y0 + size) / scale + pad;
  let any = false;
  for (const it of items) {
    if (it.maxX < left || it.minX > right || it.maxY < top || it.minY > bottom) continue;
    const { pts } = it;
    ctx.moveTo(pts[0] * scale - x0, pts[1] * scale - y0);
    for (let i = 2; i < pts.length; i += 2) ctx.lineTo(pts[i] * scale - x0, pts[i + 1] * scale - y0);
    any = true;
  }
  return any;
}

const Basemap = L.GridLayer.extend({
  createTile(coords) {
    const size = this.getTileSize();
    const tile = document.createElement('canvas');
    tile.width = size.x;
    tile.height = size.y;
    const ctx = tile.getContext('2d');
    const styles = getComputedStyle(document.body);
    const color = (name, fallback) => styles.getPropertyValue(name).trim() || fallback;
    ctx.fillStyle = color('--map-bg', '#1d2230');
    ctx.fillRect(0, 0, size.x, size.y);
    const scale = size.x * 2 ** coords.z;
    const x0 = coords.x * size.x;
    const y0 = coords.y * size.y;
    const { land, borders } = this.options.atlas;
    ctx.beginPath();
    if (trace(ctx, land, scale, x0, y0, size.x)) {
      ctx.fillStyle = color('--map-land', '#262d3a');
      ctx.fill('evenodd');
      ctx.strokeStyle = color('--map-coast', '#56607a');
      ctx.lineWidth = 1.2;
      ctx.stroke();
    }
    ctx.beginPath();
    if (trace(ctx, borders, scale, x0, y0, size.x)) {
      ctx.strokeStyle = color('--map-border', '#4a5368');
      ctx.setLineDash([4, 3]);
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    return tile;
  },
});

// Adds the basemap under `grid` (which then stops painting its own
// background). Answers the layer, or null when the data cannot be loaded.
let pending = null;
export function showOfflineBasemap(map, grid) {
  pending ??= loadAtlas()
    .then((atlas) => {
      const layer = new Basemap({ zIndex: -1, atlas, className: 'offline-basemap' }).addTo(map);
      grid.options.transparent = true;
      grid.redraw();
      return layer;
    })
    .catch(() => null);
  return pending;
}
