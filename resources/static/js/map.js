// The map: OpenStreetMap tiles over a coordinate grid (the grid is all that
// shows without network), the current virtual position, and the route being
// drawn or walked.

import { showOfflineBasemap } from './basemap.js';
import { formatCoord } from './coords.js';
import { bus, state } from './state.js';
import { h } from './ui.js';

const L = window.L;

const TILE_URL = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
const TILE_ATTRIBUTION =
  '&copy; <a href="https://www.openstreetmap.org/copyright" target="_blank" rel="noopener">OpenStreetMap</a> 貢獻者';

// Grid of tile edges labelled with their coordinates: a usable canvas when
// tiles cannot be fetched.
const CoordinateGrid = L.GridLayer.extend({
  createTile(coords) {
    const size = this.getTileSize();
    const tile = document.createElement('canvas');
    tile.width = size.x;
    tile.height = size.y;
    const ctx = tile.getContext('2d');
    const styles = getComputedStyle(document.body);
    // Over the offline basemap the grid is only lines and labels.
    if (!this.options.transparent) {
      ctx.fillStyle = styles.getPropertyValue('--map-bg').trim() || '#1d2230';
      ctx.fillRect(0, 0, size.x, size.y);
    }
    ctx.strokeStyle = styles.getPropertyValue('--map-grid').trim() || '#2e3547';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0.5, 0);
    ctx.lineTo(0.5, size.y);
    ctx.moveTo(0, 0.5);
    ctx.lineTo(size.x, 0.5);
    ctx.stroke();
    ctx.setLineDash([2, 6]);
    ctx.beginPath();
    ctx.moveTo(size.x / 2, 0);
    ctx.lineTo(size.x / 2, size.y);
    ctx.moveTo(0, size.y / 2);
    ctx.lineTo(size.x, size.y / 2);
    ctx.stroke();
    const corner = this._map.unproject(coords.scaleBy(size), coords.z);
    ctx.fillStyle = styles.getPropertyValue('--map-label').trim() || '#7d869c';
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillText(`${corner.lat.toFixed(4)}, ${corner.lng.toFixed(4)}`, 6, 14);
    return tile;
  },
});

export class MapView {
  constructor(container) {
    this.map = L.map(container, { zoomControl: true, keyboard: true, worldCopyJump: true })
      .setView([state.location.lat, state.location.lng], 16);
    this.map.attributionControl.setPrefix(
      '<a href="https://leafletjs.com" target="_blank" rel="noopener">Leaflet</a>');
    this.grid = new CoordinateGrid({ zIndex: 0 }).addTo(this.map);
    this.tileErrors = 0;
    this.tiles = L.tileLayer(TILE_URL, { maxZoom: 19, attribution: TILE_ATTRIBUTION, zIndex: 1 })
      .on('tileerror', () => {
        this.tileErrors += 1;
        if (this.tileErrors === 1) {
          bus.emit('map:offline');
          showOfflineBasemap(this.map, this.grid);
        }
      })
      .on('tileload', () => {
        if (this.tileErrors) {
          this.tileErrors = 0;
          bus.emit('map:online');
        }
      })
      .addTo(this.map);

    this.positionMarker = L.marker([state.location.lat, state.location.lng], {
      icon: this.positionIcon(false),
      keyboard: false,
      zIndexOffset: 1000,
      title: '目前虛擬位置',
    }).addTo(this.map);
    this.positionMarker.bindTooltip('', { direction: 'top', offset: [0, -12] });
    // A click on the marker acts like a click on the map at that spot.
    this.positionMarker.on('click', (e) => {
      L.DomEvent.stopPropagation(e);
      const ll = this.positionMarker.getLatLng();
      bus.emit('map:click', { lat: ll.lat, lng: wrapLng(ll.lng) });
    });
    this.pendingMarker = null;

    this.routeLine = L.polyline([], { className: 'route-line', weight: 4 }).addTo(this.map);
    this.walkedLine = L.polyline([], { className: 'route-walked', weight: 5 }).addTo(this.map);
    this.routeMarkers = [];
    this.previewLine = L.polyline([], { className: 'route-preview', weight: 3 }).addTo(this.map);

    this.follow = false;
    this.map.on('click', (e) => bus.emit('map:click', { lat: e.latlng.lat, lng: wrapLng(e.latlng.lng) }));
    this.map.on('mousemove', (e) => bus.emit('map:cursor', { lat: e.latlng.lat, lng: wrapLng(e.latlng.lng) }));
    this.map.on('mouseout', () => bus.emit('map:cursor', null));
    // Enter on the focused map acts on its centre (the crosshair).
    container.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target === container) {
        const c = this.map.getCenter();
        bus.emit('map:click', { lat: c.lat, lng: wrapLng(c.lng) });
      }
    });
  }

  positionIcon(simulating) {
    return L.divIcon({
      className: `pos-marker ${simulating ? 'is-sim' : 'is-real'}`,
      html: '<span class="pos-dot"></span><span class="pos-pulse"></span>',
      iconSize: [22, 22],
      iconAnchor: [11, 11],
    });
  }

  setPosition(location, simulating) {
    const latlng = [location.lat, location.lng];
    this.positionMarker.setLatLng(latlng);
    if (this.shownSimulating !== simulating) {
      this.shownSimulating = simulating;
      this.positionMarker.setIcon(this.positionIcon(simulating));
    }
    const label = location.label ? `${location.label}\n` : '';
    this.positionMarker.setTooltipContent(`${label}${formatCoord(location.lat, location.lng)}`);
    const el = this.positionMarker.getElement();
    if (el) {
      el.dataset.lat = String(location.lat);
      el.dataset.lng = String(location.lng);
    }
    if (this.follow && !this.map.getBounds().pad(-0.2).contains(latlng)) this.map.panTo(latlng);
  }

  centerOn(lat, lng, zoom) {
    this.map.setView([lat, lng], zoom ?? Math.max(this.map.getZoom(), 15));
  }

  showPending(point) {
    this.clearPending();
    this.pendingMarker = L.circleMarker([point.lat, point.lng], { radius: 9, className: 'pending-marker' })
      .addTo(this.map);
  }

  clearPending() {
    if (this.pendingMarker) this.pendingMarker.remove();
    this.pendingMarker = null;
  }

  // The route being drawn: draggable numbered points. onMove(i, latlng),
  // onDelete(i) are called when the user changes them on the map.
  setRoute(points, { editable = true, onMove, onDelete } = {}) {
    for (const m of this.routeMarkers) m.remove();
    this.routeMarkers = points.map((p, i) => {
      const marker = L.marker([p.lat, p.lng], {
        draggable: editable,
        keyboard: false,
        icon: L.divIcon({ className: 'route-point', html: `<span>${i + 1}</span>`, iconSize: [24, 24], iconAnchor: [12, 12] }),
        title: `路徑點 ${i + 1}`,
      }).addTo(this.map);
      if (editable) {
        marker.on('dragend', () => {
          const ll = marker.getLatLng();
          onMove?.(i, { lat: ll.lat, lng: wrapLng(ll.lng) });
        });
        marker.on('contextmenu', () => onDelete?.(i));
        const button = h('button', { type: 'button', class: 'btn btn-small btn-danger' }, '刪除此點');
        button.addEventListener('click', () => {
          marker.closePopup();
          onDelete?.(i);
        });
        marker.bindPopup(h('div', { class: 'popup' }, h('div', {}, `路徑點 ${i + 1}`), h('div', { class: 'mono' }, formatCoord(p.lat, p.lng)), button));
      }
      return marker;
    });
    this.routeLine.setLatLngs(points.map((p) => [p.lat, p.lng]));
  }

  setWalked(points) {
    this.walkedLine.setLatLngs(points.map((p) => [p.lat, p.lng]));
  }

  setPreview(points) {
    this.previewLine.setLatLngs(points.map((p) => [p.lat, p.lng]));
  }

  showsAll(points) {
    const view = this.map.getBounds();
    return points.every((p) => view.contains([p.lat, p.lng]));
  }

  fitPoints(points) {
    if (!points.length) return;
    this.map.fitBounds(L.latLngBounds(points.map((p) => [p.lat, p.lng])).pad(0.2), { maxZoom: 17 });
  }

  invalidate() {
    this.map.invalidateSize();
  }
}

function wrapLng(lng) {
  return ((((lng + 180) % 360) + 360) % 360) - 180;
}
