// Writing the generated catalogs: stable, diff-friendly JSON (one record per
// line below a chosen depth) into resources/data.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export function outputPath(name) {
  return fileURLToPath(new URL(`../../../resources/data/${name}`, import.meta.url));
}

// Date of the generation; TARVOLO_DATA_DATE (YYYY-MM-DD) pins it for a
// reproducible rebuild.
export function stamp() {
  const pinned = process.env.TARVOLO_DATA_DATE;
  const when = pinned ? new Date(`${pinned}T00:00:00Z`) : new Date();
  if (Number.isNaN(when.getTime())) throw new Error(`TARVOLO_DATA_DATE is not a date: ${pinned}`);
  const iso = when.toISOString().replace(/\.\d{3}Z$/, 'Z');
  return { dataVersion: iso.slice(0, 10).replaceAll('-', '.'), generatedAt: iso };
}

function format(value, depth, inlineDepth, pad) {
  if (depth >= inlineDepth || value === null || typeof value !== 'object') return JSON.stringify(value);
  const inner = pad.repeat(depth + 1);
  const close = pad.repeat(depth);
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[\n${value.map((v) => inner + format(v, depth + 1, inlineDepth, pad)).join(',\n')}\n${close}]`;
  }
  const keys = Object.keys(value);
  if (keys.length === 0) return '{}';
  const body = keys.map((k) => `${inner}${JSON.stringify(k)}: ${format(value[k], depth + 1, inlineDepth, pad)}`);
  return `{\n${body.join(',\n')}\n${close}}`;
}

// Writes `value` with nesting laid out down to `inlineDepth`; deeper values
// stay on one line.
export function writeCatalog(name, value, inlineDepth) {
  writeFileSync(outputPath(name), `${format(value, 0, inlineDepth, '  ')}\n`);
}
