// The settings dialog's shared-data and update sections against the real
// server, which a development run points at a local HTTPS service: signed
// runtime data made with the publisher tool, and an update manifest with its
// installer.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { apiBinary, closeBrowser, eventually, makeTestPki, repoRoot, withApp } from './harness.mjs';

const DATA_VERSION = '2026.12.20';
const CATALOGS = ['airports.json', 'city_walk_areas.json', 'dice_cities.json', 'poi_tags.json', 'theme_parks.json'];
const INSTALLER = crypto.randomBytes(3 * 1024 * 1024 + 17);
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

let pki = null;
let service = null;

// Serves /runtime-data/... from the published folder and /desktop/... from
// `service.releases`; `service.dataManifest` replaces the published manifest.
async function startService(dataDir) {
  const state = { releases: [], dataManifest: null };
  const server = https.createServer({ cert: fs.readFileSync(pki.cert), key: fs.readFileSync(pki.key) }, (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname === '/runtime-data/manifest.json' && state.dataManifest !== null) {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(state.dataManifest);
      return;
    }
    const data = url.pathname.match(/^\/runtime-data\/(?:[\d.]+\/)?([\w.]+\.json)$/);
    if (data && fs.existsSync(path.join(dataDir, data[1]))) {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(fs.readFileSync(path.join(dataDir, data[1])));
      return;
    }
    if (url.pathname === '/desktop/manifest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ schema_version: 1, releases: state.releases }));
      return;
    }
    if (/^\/desktop\/Tarvolo-[\d.]+\.dmg$/.test(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': INSTALLER.length }).end(INSTALLER);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.port = server.address().port;
  state.url = (p) => `https://127.0.0.1:${state.port}${p}`;
  state.close = () => new Promise((resolve) => server.close(resolve));
  return state;
}

// Signs the shipped catalogs as a newer data version with a key of our own.
function publishData(dir, baseUrl) {
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  ssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', path.join(pki.dir, 'data.key'));
  ssl('pkey', '-in', path.join(pki.dir, 'data.key'), '-pubout', '-out', path.join(pki.dir, 'data.pub'));
  for (const name of CATALOGS) fs.copyFileSync(path.join(repoRoot, 'resources', 'data', name), path.join(dir, name));
  execFileSync(path.join(path.dirname(apiBinary()), 'tarvolo-data-publish'),
    [dir, DATA_VERSION, baseUrl, path.join(pki.dir, 'data.key'), '--generated-at', '2026-12-20T00:00:00+00:00'],
    { stdio: 'pipe', env: { ...process.env, TARVOLO_DEV_TRUSTED_HOSTS: '127.0.0.1' } });
}

const release = (version, digest = sha256(INSTALLER)) => ({
  platform: 'macos', architecture: 'arm64', latest_version: version, published: true,
  title: `Tarvolo ${version}`, message: '更穩定的連線。',
  download_url: service.url(`/desktop/Tarvolo-${version}.dmg`), sha256: digest, size: INSTALLER.length,
});

before(async () => {
  pki = makeTestPki();
  const dataDir = path.join(pki.dir, 'published');
  fs.mkdirSync(dataDir);
  service = await startService(dataDir);
  publishData(dataDir, service.url(`/runtime-data/${DATA_VERSION}`));
});
after(async () => {
  await closeBrowser();
  if (service) await service.close();
  if (pki) fs.rmSync(pki.dir, { recursive: true, force: true });
});

const devEnv = (extra = {}) => ({
  TARVOLO_DEV_TRUSTED_HOSTS: '127.0.0.1',
  TARVOLO_DEV_CA_FILE: pki.ca,
  TARVOLO_DATA_MANIFEST_URL: service.url('/runtime-data/manifest.json'),
  TARVOLO_DEV_DATA_PUBLIC_KEY_FILE: path.join(pki.dir, 'data.pub'),
  TARVOLO_DESKTOP_UPDATE_MANIFEST_URL: service.url('/desktop/manifest.json'),
  ...extra,
});

async function openSettings(page) {
  await page.locator('#settings-open').click();
  await page.locator('#settings-dialog').waitFor();
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const shows = (page, id, pattern) => async () => pattern.test(await text(page, id));

test('shared data: the status, a check that brings a new version, and a refused manifest', async () => {
  service.dataManifest = null;
  await withApp({ env: devEnv() }, async ({ page, server, consoleErrors }) => {
    await openSettings(page);
    await eventually(shows(page, 'data-version', /^內建資料$/), 'shipped data shown');
    assert.equal(await text(page, 'data-result'), '—');

    await page.locator('#data-check').click();
    // Five signed catalogs are downloaded and validated by a sanitizer build.
    await eventually(shows(page, 'data-msg', /已更新共用資料，重新啟動 Tarvolo 後生效。/),
      'restart note', 30000).catch(async (err) => {
      err.message += `; the section says: ${await text(page, 'data-msg')} / ${await text(page, 'data-result')}`;
      throw err;
    });
    assert.equal(await page.locator('#data-msg').getAttribute('data-kind'), 'warn');
    assert.equal(await text(page, 'data-result'), `已更新為 ${DATA_VERSION}`);
    assert.notEqual(await text(page, 'data-checked'), '尚未檢查');
    const current = JSON.parse(fs.readFileSync(path.join(server.dataDir, 'runtime-data', 'current.json'), 'utf8'));
    assert.equal(current.data_version, DATA_VERSION);

    // A manifest the application cannot read: the error, and the version kept.
    service.dataManifest = '{}';
    await page.locator('#data-check').click();
    await eventually(shows(page, 'data-msg', /不支援的資料 manifest schema_version/), 'manifest error shown');
    assert.equal(await page.locator('#data-msg').getAttribute('data-kind'), 'error');
    assert.match(await text(page, 'data-result'), /不支援的資料 manifest schema_version/);
    assert.equal(JSON.parse(fs.readFileSync(path.join(server.dataDir, 'runtime-data', 'current.json'), 'utf8')).data_version,
      DATA_VERSION);
    assert.deepEqual(consoleErrors, []);
  });
  service.dataManifest = null;
});

test('update: check, download with verification, and the install answer', async () => {
  service.releases = [release('2.4.0')];
  await withApp({ env: devEnv({ TARVOLO_DEV_UPDATE_TARGET: 'macos/arm64' }) }, async ({ page, server, consoleErrors }) => {
    await openSettings(page);
    await eventually(shows(page, 'update-current', /^\d+\.\d+\.\d+$/), 'current version');
    await page.locator('#update-check').click();
    await eventually(shows(page, 'update-msg', /有新版本 2\.4\.0 可供下載。/), 'new version offered');
    assert.equal(await text(page, 'update-title'), 'Tarvolo 2.4.0');
    assert.equal(await text(page, 'update-notes'), '更穩定的連線。');
    assert.ok(await page.locator('#update-release').isVisible());
    assert.ok(await page.locator('#update-download').isVisible());
    assert.ok(!(await page.locator('#update-install').isVisible()));

    await page.locator('#update-download').click();
    await eventually(shows(page, 'update-msg', /安裝檔已下載並通過驗證。/), 'download verified');
    assert.ok(await page.locator('#update-install').isVisible());
    assert.ok(!(await page.locator('#update-download').isVisible()));
    assert.equal(await page.locator('#update-progress').evaluate((el) => el.value), 1);
    const updates = path.join(server.dataDir, 'updates');
    assert.deepEqual(fs.readFileSync(path.join(updates, 'Tarvolo-2.4.0.dmg')), INSTALLER);
    assert.equal(JSON.parse(fs.readFileSync(path.join(updates, 'ready.json'), 'utf8')).sha256, sha256(INSTALLER));

    // This Linux server cannot start a macOS installer: it says so.
    await page.locator('#update-install').click();
    await eventually(shows(page, 'update-msg', /無法開啟更新安裝程式：這個安裝檔不適用於目前作業系統。/), 'install refused');
    assert.equal(await page.locator('#update-msg').getAttribute('data-kind'), 'error');

    // An installer whose digest does not match is refused and not kept.
    service.releases = [release('2.5.0', '0'.repeat(64))];
    await page.locator('#update-check').click();
    await eventually(shows(page, 'update-msg', /有新版本 2\.5\.0/), 'second version offered');
    await page.locator('#update-download').click();
    await eventually(shows(page, 'update-msg', /更新下載失敗：安裝檔 SHA-256 驗證失敗。/), 'digest error shown');
    assert.ok(!(await page.locator('#update-install').isVisible()));
    assert.ok(!(await page.locator('#update-progress').isVisible()));
    assert.deepEqual(fs.readdirSync(updates).sort(), ['Tarvolo-2.4.0.dmg', 'ready.json']);
    assert.deepEqual(consoleErrors, []);
  });
});

test('update on a system without automatic updates says where to get one', async () => {
  service.releases = [release('2.4.0')];
  await withApp({ env: devEnv() }, async ({ page }) => {
    await openSettings(page);
    await page.locator('#update-check').click();
    await eventually(shows(page, 'update-msg', /這個平台沒有自動更新，請從發行頁面取得新版。/), 'unsupported note');
    assert.ok(!(await page.locator('#update-download').isVisible()));
    assert.ok(!(await page.locator('#update-release').isVisible()));
  });
});
