#!/usr/bin/env node
// Builds the two hand-curated catalogs from their readable sources:
//   scripts/data/city_walks.txt   -> resources/data/city_walk_areas.json
//   scripts/data/theme_parks.txt  -> resources/data/theme_parks.json
// UTC offsets come from the zone names through the IANA database that ships
// with Node's ICU, never from the sources. Every rule a maintainer can break
// by hand is checked here and stops the build with the line that broke it.
//
// Usage: node scripts/data/build-curated.mjs [--check]
//   --check  parse and verify only; compare with the committed JSON.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseCityWalks, parseThemeParks } from './curated-lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const outDir = path.join(root, 'resources', 'data');

function formatCityWalks(cities) {
  const lines = ['{'];
  const keys = Object.keys(cities);
  keys.forEach((key, i) => {
    const c = cities[key];
    lines.push(`  ${JSON.stringify(key)}: {`);
    for (const field of ['name', 'label', 'category', 'countryCode', 'timeZone', 'tz']) {
      lines.push(`    ${JSON.stringify(field)}: ${JSON.stringify(c[field])},`);
    }
    lines.push('    "hotspots": [');
    c.hotspots.forEach((h, j) => {
      lines.push(`      ${JSON.stringify(h)}${j + 1 < c.hotspots.length ? ',' : ''}`);
    });
    lines.push('    ]');
    lines.push(`  }${i + 1 < keys.length ? ',' : ''}`);
  });
  lines.push('}');
  return lines.join('\n') + '\n';
}

function formatThemeParks(catalog) {
  // One park per block, a network's nodes and edges each on one line: small
  // diffs when one park changes, still plain JSON.
  const out = ['{'];
  out.push(`  "categories": ${JSON.stringify(catalog.categories, null, 2).replace(/\n/g, '\n  ')},`);
  out.push('  "cityWalkCategories": [');
  catalog.cityWalkCategories.forEach((c, i) => {
    out.push(`    ${JSON.stringify(c)}${i + 1 < catalog.cityWalkCategories.length ? ',' : ''}`);
  });
  out.push('  ],');
  out.push('  "parks": [');
  catalog.parks.forEach((p, i) => {
    const fields = Object.entries(p).map(([k, v]) => {
      if (k !== 'walk_network') return `      ${JSON.stringify(k)}: ${JSON.stringify(v)}`;
      return [
        '      "walk_network": {',
        `        "nodes": ${JSON.stringify(v.nodes)},`,
        `        "edges": ${JSON.stringify(v.edges)}`,
        '      }',
      ].join('\n');
    });
    out.push('    {');
    out.push(fields.join(',\n'));
    out.push(`    }${i + 1 < catalog.parks.length ? ',' : ''}`);
  });
  out.push('  ]');
  out.push('}');
  return out.join('\n') + '\n';
}

function main() {
  const checkOnly = process.argv.includes('--check');
  const outputs = [
    ['city_walk_areas.json', formatCityWalks(parseCityWalks(fs.readFileSync(path.join(here, 'city_walks.txt'), 'utf8')))],
  ];
  const parksSource = path.join(here, 'theme_parks.txt');
  if (fs.existsSync(parksSource)) {
    outputs.push(['theme_parks.json', formatThemeParks(parseThemeParks(fs.readFileSync(parksSource, 'utf8')))]);
  }
  let stale = false;
  for (const [name, text] of outputs) {
    const target = path.join(outDir, name);
    JSON.parse(text); // the formatter must produce plain JSON
    if (checkOnly) {
      const current = fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : '';
      if (current !== text) {
        console.error(`${name} differs from its source; run node scripts/data/build-curated.mjs`);
        stale = true;
      }
    } else {
      fs.mkdirSync(outDir, { recursive: true });
      fs.writeFileSync(target, text);
      console.log(`wrote ${path.relative(root, target)} (${text.length} bytes)`);
    }
  }
  if (stale) process.exit(1);
}

try {
  main();
} catch (err) {
  console.error(`build-curated: ${err.message}`);
  process.exit(1);
}
