// The settings dialog against the real server: choices are kept by the
// server's preference store, the feedback mail reaches the system handler,
// and the dialog fits both window sizes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, eventually, screenshotDir, withApp } from './harness.mjs';

after(closeBrowser);

// Stand-ins for the system programs (the server reads them in a development run).
const programs = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvolo-programs-'));
const openedLog = path.join(programs, 'opened.log');
fs.writeFileSync(path.join(programs, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`, { mode: 0o755 });
process.env.TARVOLO_DEV_SYSTEM_PROGRAMS_DIR = programs;
after(() => fs.rmSync(programs, { recursive: true, force: true }));

const readPrefs = (server) => JSON.parse(fs.readFileSync(path.join(server.dataDir, 'preferences.json'), 'utf8'));

test('choices made in the settings dialog apply at once and are kept by the server', async () => {
  await withApp({}, async ({ page, server, consoleErrors }) => {
    await eventually(async () => (await page.evaluate(() => document.body.dataset.theme)) === 'classic', 'classic by default');
    await page.locator('#settings-open').click();
    const dialog = page.getByRole('dialog', { name: '設定' });
    await dialog.waitFor();
    assert.equal(await page.locator('#settings-theme').inputValue(), 'classic');

    await page.locator('#settings-theme').selectOption('white');
    assert.equal(await page.evaluate(() => document.body.dataset.theme), 'white', 'applied before the answer');
    await eventually(() => fs.existsSync(path.join(server.dataDir, 'preferences.json')) && readPrefs(server).theme === 'white',
      'theme stored by the server');
    assert.equal(await page.locator('#theme-select').inputValue(), 'white', 'top-bar picker follows');

    await page.locator('#settings-effect').selectOption('aurora-pixels');
    await eventually(async () => /浮窗光效已儲存/.test(await page.locator('#settings-look-msg').textContent()), 'effect saved');
    await page.locator('#settings-analytics').uncheck();
    await eventually(async () => /已關閉匿名統計/.test(await page.locator('#settings-look-msg').textContent()), 'statistics off');
    assert.deepEqual({ ...readPrefs(server) }, { analytics_enabled: false, overlay_effect: 'aurora-pixels', theme: 'white' });
    await page.screenshot({ path: path.join(screenshotDir(), 'settings-1280x820.png') });

    // A new page reads the server's choices, not this page's storage.
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await eventually(async () => (await page.evaluate(() => document.body.dataset.theme)) === 'white', 'theme after reload');
    await page.locator('#settings-open').click();
    await eventually(async () => (await page.locator('#settings-effect').inputValue()) === 'aurora-pixels', 'effect after reload');
    assert.equal(await page.locator('#settings-analytics').isChecked(), false);
    assert.deepEqual(consoleErrors, []);
  });
});

test('feedback mail, about box and the 900 × 600 window', async () => {
  await withApp({ viewport: { width: 900, height: 600 } }, async ({ page, server }) => {
    await eventually(async () => /^v\d/.test(await page.locator('#app-version').textContent()), 'version from /api/env');
    await page.locator('#settings-open').click();
    const dialog = page.locator('#settings-dialog');
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 900 && box.y + box.height <= 600,
      `dialog inside the window: ${JSON.stringify(box)}`);

    await page.locator('#feedback-mail').scrollIntoViewIfNeeded();
    await page.locator('#feedback-mail').click();
    await eventually(async () => /已開啟 Email App/.test(await page.locator('#feedback-msg').textContent()), 'mail opened');
    const opened = fs.readFileSync(openedLog, 'utf8').trim().split('\n').pop();
    assert.match(opened, /^mailto:[^?]+\?subject=Tarvolo\+%E6%A1%8C.*&body=.*App%3A\+2\.3\.17%0ASystem%3A\+/);

    // The about box shows the version and one line for each credit of the shipped data.
    const version = await page.locator('#about-version').textContent();
    assert.match(version, /^v\d+\.\d+/);
    const credits = JSON.parse(fs.readFileSync(new URL('../../resources/static/credits.json', import.meta.url), 'utf8'));
    assert.ok(credits.length > 0);
    await eventually(async () => (await page.locator('#about-credits li').count()) === credits.length, 'credits listed');
    assert.match(await page.locator('#about-credits').textContent(), /GeoNames/);
    await page.locator('#about-version').scrollIntoViewIfNeeded();
    assert.ok(await page.locator('#about-version').isVisible());
    await page.screenshot({ path: path.join(screenshotDir(), 'settings-900x600.png') });

    await page.keyboard.press('Escape');
    await eventually(async () => !(await dialog.isVisible()), 'Escape closes the dialog');
    assert.ok(server);
  });
});
