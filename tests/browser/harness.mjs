// Browser-test harness: one real tarvolo-api per test, on a free port, with
// its own data folder and the fake adb as the phone; headless Chromium
// (Debian's) driven by playwright-core.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Nothing but loopback: map tiles and any other outside name fail at once.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

export const VIEWPORT = { width: 1280, height: 820 };

export function apiBinary() {
  const candidates = [
    process.env.TARVOLO_API_BIN,
    path.join(repoRoot, 'build-asan', 'tarvolo-api'),
    path.join(repoRoot, 'build', 'tarvolo-api'),
  ].filter(Boolean);
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`tarvolo-api not found (looked at ${candidates.join(', ')}); build it or set TARVOLO_API_BIN`);
  return found;
}

// A throw-away authority and a certificate for 127.0.0.1, made with openssl,
// for the local HTTPS services a development run is told to trust.
export function makeTestPki() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvolo-pki-'));
  const p = (name) => path.join(dir, name);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Tarvolo browser test CA', '-keyout', p('ca.key'), '-out', p('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  fs.writeFileSync(p('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  ssl('req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', p('server.key'), '-out', p('server.csr'));
  ssl('x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', p('ext.cnf'), '-out', p('server.pem'));
  return { dir, ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key') };
}

function chromiumPath() {
  const candidates = [process.env.CHROMIUM_BIN, '/usr/bin/chromium', '/usr/bin/chromium-browser'].filter(Boolean);
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error('chromium not found; run ./scripts/setup with TARVOLO_SETUP_TESTS=1');
  return found;
}

export function screenshotDir() {
  const dir = process.env.TARVOLO_SCREENSHOT_DIR || path.join(repoRoot, 'build-asan', 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An Android phone on USB as `adb` reports it; location writes succeed
// through the test provider.
export const ANDROID_PHONE = {
  serial: 'emulator-5554',
  scenario: `
match devices -l
out List of devices attached
out emulator-5554          device product:sdk_gphone64 model:Pixel_7 device:emu64a transport_id:1
match devices
out List of devices attached
out emulator-5554	device
match -s emulator-5554 shell getprop ro.product.model
out Pixel 7
match -s emulator-5554 shell getprop ro.product.brand
out google
match -s emulator-5554 shell getprop ro.build.version.release
out 14
match -s * shell appops get *
out Mock_Location: ignore
match -s * emu geo fix *
out OK
match *
exit 0
`,
};

// The same adb once the phone has been unplugged.
export const NO_PHONE_SCENARIO = `
match devices*
out List of devices attached
match *
exit 0
`;

export class TarvoloServer {
  constructor(dir, port, child, logFile) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.logFile = logFile;
    this.url = `http://127.0.0.1:${port}`;
    this.adbLog = path.join(dir, 'adb-calls.log');
    this.scenario = path.join(dir, 'adb-scenario.txt');
    this.dataDir = path.join(dir, 'data', 'tarvolo');
  }

  // Starts tarvolo-api with its own data folder and the fake adb.
  // `env` adds variables (development-run settings such as TARVOLO_DEV_POI_URL).
  static async start({ scenario = ANDROID_PHONE.scenario, env = {} } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvolo-browser-'));
    const dataHome = path.join(dir, 'data');
    // The fake is found first: the user-data tools folder, and PATH as well.
    const toolsDir = path.join(dataHome, 'tarvolo', 'tools', 'platform-tools');
    const binDir = path.join(dir, 'bin');
    fs.mkdirSync(toolsDir, { recursive: true });
    fs.mkdirSync(binDir, { recursive: true });
    fs.mkdirSync(path.join(dir, 'home'), { recursive: true });
    for (const target of [path.join(toolsDir, 'adb'), path.join(binDir, 'adb')]) {
      fs.copyFileSync(path.join(repoRoot, 'tests', 'fakes', 'fake_adb.sh'), target);
      fs.chmodSync(target, 0o755);
    }
    fs.writeFileSync(path.join(dir, 'adb-scenario.txt'), scenario);
    const port = await freePort();
    const logFile = path.join(dir, 'server.log');
    const out = fs.openSync(logFile, 'a');
    const child = spawn(apiBinary(), [String(port)], {
      env: {
        ...process.env,
        HOME: path.join(dir, 'home'),
        XDG_DATA_HOME: dataHome,
        PATH: `${binDir}:${process.env.PATH}`,
        FAKE_ADB_LOG: path.join(dir, 'adb-calls.log'),
        FAKE_ADB_PROCESS_LOG: path.join(dir, 'adb-processes.log'),
        FAKE_ADB_SCENARIO: path.join(dir, 'adb-scenario.txt'),
        ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
        ...env,
      },
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    const server = new TarvoloServer(dir, port, child, logFile);
    await server.waitHealthy();
    return server;
  }

  async waitHealthy() {
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) throw new Error(`tarvolo-api exited early:\n${this.log()}`);
      try {
        const res = await fetch(`${this.url}/healthz`);
        if (res.ok) return;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    throw new Error(`tarvolo-api did not answer /healthz:\n${this.log()}`);
  }

  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  setScenario(text) {
    fs.writeFileSync(this.scenario, text);
  }

  // Every adb call so far, one argument list each.
  adbCalls() {
    let text = '';
    try {
      text = fs.readFileSync(this.adbLog, 'utf8');
    } catch {
      return [];
    }
    return text.split('\n').filter(Boolean).map((line) => line.split('\t'));
  }

  // Every adb process started so far (an interactive shell is one), one
  // argument list each.
  adbProcesses() {
    let text = '';
    try {
      text = fs.readFileSync(path.join(this.dir, 'adb-processes.log'), 'utf8');
    } catch {
      return [];
    }
    return text.split('\n').filter(Boolean).map((line) => line.split('\t'));
  }

  // Positions the fake phone received ("lat,lng" of the test provider).
  writtenLocations() {
    return this.adbCalls()
      .filter((a) => a.includes('set-test-provider-location'))
      .map((a) => {
        const [lat, lng] = a[a.indexOf('--location') + 1].split(',').map(Number);
        return { lat, lng };
      });
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      const killed = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!killed) {
        this.child.kill('SIGKILL');
        await exited;
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// One headless Chromium per test file, with a fresh temporary profile;
// every test gets its own browser context (own cookies and storage).
let browserPromise = null;

function browser() {
  browserPromise ??= chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (!browserPromise) return;
  const b = await browserPromise;
  browserPromise = null;
  await b.close();
}

// A new browser context showing the page of `server`.
export async function openPage(server, { viewport = VIEWPORT, timezoneId } = {}) {
  const context = await (await browser()).newContext({ viewport, locale: 'zh-TW', acceptDownloads: true, ...(timezoneId && { timezoneId }) });
  // Only the local server is ever contacted.
  await context.route(/^(?!http:\/\/127\.0\.0\.1[:/]).*/, (route) => route.abort('addressunreachable'));
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  await page.goto(`${server.url}/`);
  return {
    page,
    context,
    consoleErrors,
    async close() {
      await context.close();
    },
  };
}

// Starts a server and a page for one test, and always cleans both up.
export async function withApp(options, body) {
  const server = await TarvoloServer.start(options);
  let app = null;
  try {
    app = await openPage(server, options);
    await body({ server, ...app });
  } catch (err) {
    err.message += `\n--- server log ---\n${server.log().slice(-4000)}`;
    throw err;
  } finally {
    if (app) await app.close();
    const log = server.log();
    await server.stop();
    // A sanitizer report in the server fails the test even when the page coped.
    const report = log.match(/ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
    if (report) throw new Error(`tarvolo-api reported: ${report[0]}\n${log.slice(-4000)}`);
  }
}

// Waits until `check()` answers truthy (polling), or fails with `what`.
export async function eventually(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The marker's position as the page shows it.
export async function markerPosition(page) {
  return page.evaluate(() => {
    const el = document.querySelector('.pos-marker');
    return el && el.dataset.lat ? { lat: Number(el.dataset.lat), lng: Number(el.dataset.lng) } : null;
  });
}

// Connects the fake Android phone through the devices panel.
export async function connectPhone(page) {
  const card = page.locator('.device-card', { hasText: 'Google Pixel 7' });
  await card.waitFor({ timeout: 15000 });
  await card.getByRole('button', { name: /^連接/ }).click();
  await page.locator('#devices-msg[data-kind="ok"]').waitFor({ timeout: 15000 });
}

export async function openTab(page, name) {
  await page.getByRole('tab', { name }).click();
}

// Answers the open question dialog with the button whose label matches
// `choice` (a string or RegExp); answers the dialog's text.
export async function answerDialog(page, choice) {
  const dialog = page.locator('dialog.ask[open]');
  await dialog.waitFor({ timeout: 10000 });
  const text = await dialog.textContent();
  await dialog.getByRole('button', { name: choice }).click();
  await dialog.waitFor({ state: 'detached', timeout: 5000 });
  return text;
}
