// Coordinate text in the page, read by the same rules as the server's
// coordinate list, so what the preview shows is what a custom walk gets.

const SIGN = '[-\\u2212\\u2013\\u2014\\uFF0D]';
const NUMBER = `${SIGN}?\\p{Nd}+(?:\\.\\p{Nd}+)?`;
const PAIR = new RegExp(`(${NUMBER})\\p{White_Space}*[,\\uFF0C]\\p{White_Space}*(${NUMBER})`, 'gu');
const OTHER_SIGNS = /[\u2212\u2013\u2014\uFF0D]/gu;
const IS_DIGIT = /^\p{Nd}$/u;

export const DEDUPE_TOLERANCE = 1e-7;

// Other minus signs become the ASCII hyphen-minus.
export function normalizeMinus(text) {
  return text.replace(OTHER_SIGNS, '-');
}

// Value of one Unicode decimal digit. Decimal digits come in runs of ten
// starting at zero, so the distance from the start of its run gives the value.
function digitValue(ch) {
  let cp = ch.codePointAt(0);
  let steps = 0;
  while (steps < 200 && IS_DIGIT.test(String.fromCodePoint(cp - 1))) {
    cp -= 1;
    steps += 1;
  }
  return steps % 10;
}

// Turns a matched number (any decimal digits, any sign) into a double.
function toNumber(text) {
  let ascii = '';
  for (const ch of normalizeMinus(text)) {
    if (ch === '-' || ch === '.') ascii += ch;
    else if (ch >= '0' && ch <= '9') ascii += ch;
    else ascii += String(digitValue(ch));
  }
  const value = Number(ascii);
  return Number.isFinite(value) ? value : null;
}

// Every coordinate pair in the text, in text order, repeats included. Pairs
// out of range are skipped but still consume their text.
export function parseCoordList(text) {
  const points = [];
  if (!text) return points;
  PAIR.lastIndex = 0;
  for (const match of String(text).matchAll(PAIR)) {
    const lat = toNumber(match[1]);
    const lng = toNumber(match[2]);
    if (lat === null || lng === null) continue;
    if (lat < -90 || lat > 90 || lng < -180 || lng > 180) continue;
    points.push({ lat, lng });
  }
  return points;
}

// Drops a point that repeats the point kept just before it.
export function dedupeAdjacent(points, tolerance = DEDUPE_TOLERANCE) {
  const kept = [];
  for (const p of points) {
    const last = kept[kept.length - 1];
    if (last && Math.abs(p.lat - last.lat) < tolerance && Math.abs(p.lng - last.lng) < tolerance) continue;
    kept.push(p);
  }
  return kept;
}

// Length of the route a custom walk builds: the points once, then loops - 1
// more times without their first point.
export function customWalkLength(count, loops) {
  if (count < 2) return count;
  const n = Math.max(1, Math.trunc(loops) || 1);
  return count + (n - 1) * (count - 1);
}

export function validCoordinate(lat, lng) {
  return Number.isFinite(lat) && Number.isFinite(lng) && lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180;
}

export function formatCoord(lat, lng, decimals = 6) {
  return `${Number(lat).toFixed(decimals)}, ${Number(lng).toFixed(decimals)}`;
}

const EARTH_RADIUS_M = 6371000;
const rad = (deg) => (deg * Math.PI) / 180;

export function haversineM(a, b) {
  const dLat = rad(b.lat - a.lat);
  const dLng = rad(b.lng - a.lng);
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(rad(a.lat)) * Math.cos(rad(b.lat)) * Math.sin(dLng / 2) ** 2;
  return EARTH_RADIUS_M * 2 * Math.atan2(Math.sqrt(h), Math.sqrt(1 - h));
}

export function formatDistance(m) {
  if (!Number.isFinite(m)) return '—';
  if (m < 1000) return `${Math.round(m)} 公尺`;
  return `${(m / 1000).toFixed(m < 10000 ? 2 : 1)} 公里`;
}

// How far along a route the position is: the nearest point on any segment,
// measured from the start. Answers {along, total, fraction, segment} where
// segment is the index of the end point of the nearest segment.
export function routeProgress(points, position) {
  if (!points || points.length < 2 || !position) return { along: 0, total: 0, fraction: 0, segment: 0 };
  const cumulative = [0];
  for (let i = 1; i < points.length; i += 1) cumulative.push(cumulative[i - 1] + haversineM(points[i - 1], points[i]));
  const total = cumulative[cumulative.length - 1];
  const kx = Math.cos(rad(position.lat));
  let best = { d2: Infinity, along: 0, segment: 1 };
  for (let i = 1; i < points.length; i += 1) {
    const a = points[i - 1];
    const b = points[i];
    const abx = (b.lng - a.lng) * kx;
    const aby = b.lat - a.lat;
    const apx = (position.lng - a.lng) * kx;
    const apy = position.lat - a.lat;
    const len2 = abx * abx + aby * aby;
    const t = len2 > 0 ? Math.min(1, Math.max(0, (apx * abx + apy * aby) / len2)) : 0;
    const dx = apx - t * abx;
    const dy = apy - t * aby;
    const d2 = dx * dx + dy * dy;
    if (d2 < best.d2) best = { d2, along: cumulative[i - 1] + t * (cumulative[i] - cumulative[i - 1]), segment: i };
  }
  return { along: best.along, total, fraction: total > 0 ? best.along / total : 0, segment: best.segment };
}

// One step of the joystick from a position: bearing in degrees (0 north,
// 90 east), distance in metres. Mirrors the server's joystick step.
export function stepFrom(position, bearingDeg, distanceM) {
  const baseLat = Math.min(89.999999, Math.max(-89.999999, position.lat));
  const scale = Math.max(0.01, Math.abs(Math.cos(rad(baseLat))));
  const lat = baseLat + (distanceM * Math.cos(rad(bearingDeg))) / 111000;
  let lng = position.lng + (distanceM * Math.sin(rad(bearingDeg))) / (111000 * scale);
  lng = ((((lng + 180) % 360) + 360) % 360) - 180;
  return { lat: Math.min(90, Math.max(-90, lat)), lng };
}
