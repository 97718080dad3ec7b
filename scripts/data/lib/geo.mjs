// Shared helpers of the catalog generators and the quality check: distances,
// IANA zone facts and the zone found at a position.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export const EARTH_RADIUS_M = 6371000;

export function haversineM(lat1, lng1, lat2, lng2) {
  const rad = Math.PI / 180;
  const dLat = (lat2 - lat1) * rad;
  const dLng = (lng2 - lng1) * rad;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(dLng / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}

const ZONE_PATTERN = /^[A-Za-z0-9._+-]+(\/[A-Za-z0-9._+-]+)+$/;
const ZONEINFO = process.env.TZDIR || '/usr/share/zoneinfo';

// A zone counts only when it has the catalogs' name form and the system's
// database holds it: that database is what the application validates against.
export function zoneExists(name) {
  if (typeof name !== 'string' || !ZONE_PATTERN.test(name) || name.includes('..')) return false;
  const path = `${ZONEINFO}/${name}`;
  return existsSync(path) && statSync(path).isFile();
}

const offsetFormats = new Map();

// UTC offset in hours of `zone` at the instant `date`.
export function offsetAt(zone, date) {
  let fmt = offsetFormats.get(zone);
  if (!fmt) {
    fmt = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'longOffset' });
    offsetFormats.set(zone, fmt);
  }
  const part = fmt.formatToParts(date).find((p) => p.type === 'timeZoneName').value;
  const m = /^GMT(?:([+-])(\d{2}):(\d{2}))?$/.exec(part);
  if (!m) throw new Error(`unexpected offset ${part} for ${zone}`);
  if (!m[1]) return 0;
  const hours = Number(m[2]) + Number(m[3]) / 60;
  return m[1] === '-' ? -hours : hours;
}

// Mid-winter and mid-summer of a fixed year, so that regenerating a file
// never changes an offset by itself.
const JANUARY = new Date(Date.UTC(2026, 0, 15, 12));
const JULY = new Date(Date.UTC(2026, 6, 15, 12));

// The standard (non-daylight) offset: the smaller of the two seasons.
export function standardOffset(zone) {
  return Math.min(offsetAt(zone, JANUARY), offsetAt(zone, JULY));
}

export function seasonalOffsets(zone) {
  return [offsetAt(zone, JANUARY), offsetAt(zone, JULY)];
}

let geoTz = null;

// The zone at a position, from the timezone-boundary-builder polygons
// (geo-tz, one zone per region: its "all" data set); null when the generator packages are not installed.
export function zoneAtPosition(lat, lng) {
  if (geoTz === null) {
    try {
      geoTz = require('geo-tz/all');
    } catch {
      geoTz = false;
    }
  }
  if (!geoTz) return null;
  const zones = geoTz.find(lat, lng);
  return zones.length ? zones[0] : null;
}

// Version of an installed generator package, read from the lock file so that
// packages whose exports hide package.json are covered too.
export function packageVersion(name) {
  const lock = JSON.parse(readFileSync(new URL('../package-lock.json', import.meta.url), 'utf8'));
  const entry = lock.packages[`node_modules/${name}`];
  if (!entry) throw new Error(`${name} is not in scripts/data/package-lock.json`);
  return entry.version;
}
