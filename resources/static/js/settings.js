// The settings dialog: appearance, statistics, shared data, the application's
// own update, feedback mail and the about box. Every choice lives on the server.

import { get, post } from './api.js';
import { applyTheme, saveTheme } from './theme.js';
import { $, h, Message, withBusy } from './ui.js';

const RESTART_NOTE = '已更新共用資料，重新啟動 Tarvolo 後生效。';

function formatChecked(stamp) {
  if (!stamp) return '尚未檢查';
  const d = new Date(stamp.endsWith('Z') || /[+-]\d\d:?\d\d$/.test(stamp) ? stamp : `${stamp}Z`);
  return Number.isNaN(d.getTime()) ? stamp : d.toLocaleString('zh-TW', { hour12: false });
}

function renderDataStatus(status) {
  $('data-version').textContent = status.current_version || '內建資料';
  $('data-checked').textContent = formatChecked(status.checked_at);
  let result = '正常';
  if (status.success === false) result = status.error || '資料更新失敗';
  else if (status.busy) result = '另一個 Tarvolo 正在更新資料';
  else if (status.updated) result = `已更新為 ${status.data_version || status.current_version}`;
  else if (!status.checked_at) result = '—';
  else result = '已是最新資料';
  $('data-result').textContent = result;
}

async function initLook(msg) {
  const theme = $('settings-theme');
  const effect = $('settings-effect');
  const analytics = $('settings-analytics');
  theme.value = document.body.dataset.theme || 'classic';
  theme.addEventListener('change', async () => {
    msg.clear();
    try {
      await saveTheme(theme.value);
      theme.value = document.body.dataset.theme;
    } catch (err) {
      theme.value = document.body.dataset.theme;
      msg.error(`外觀設定未儲存：${err.message}`);
    }
  });
  effect.addEventListener('change', async () => {
    msg.clear();
    try {
      const data = await post('/api/ui/overlay-effect', { effect: effect.value });
      effect.value = data.effect;
      msg.ok('浮窗光效已儲存。');
    } catch (err) {
      msg.error(err);
    }
  });
  analytics.addEventListener('change', async () => {
    msg.clear();
    const wanted = analytics.checked;
    try {
      const data = await post('/api/analytics/set_enabled', { enabled: wanted });
      analytics.checked = data.enabled;
      msg.ok(data.enabled ? '已開啟匿名統計。' : '已關閉匿名統計。');
    } catch (err) {
      analytics.checked = !wanted;
      msg.error(err);
    }
  });
}

async function loadLook(msg) {
  const results = await Promise.allSettled([
    get('/api/ui/theme'), get('/api/ui/overlay-effect'), get('/api/analytics/status'),
  ]);
  const [theme, effect, analytics] = results;
  if (theme.status === 'fulfilled') {
    applyTheme(theme.value.theme);
    $('settings-theme').value = theme.value.theme;
  }
  if (effect.status === 'fulfilled') $('settings-effect').value = effect.value.effect;
  if (analytics.status === 'fulfilled') $('settings-analytics').checked = analytics.value.enabled;
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) msg.error(failed.reason);
}

async function loadDataStatus(msg) {
  try {
    renderDataStatus(await get('/api/data/status'));
  } catch (err) {
    msg.error(err);
  }
}

function initData(msg) {
  $('data-check').addEventListener('click', async (e) => {
    msg.clear();
    await withBusy(e.currentTarget, '檢查中…', async () => {
      try {
        const status = await post('/api/data/check');
        renderDataStatus(status);
        if (status.restart_required) msg.warn(RESTART_NOTE);
        else if (status.busy) msg.info('另一個 Tarvolo 正在更新資料，請稍後再看。');
        else msg.ok('共用資料已是最新。');
      } catch (err) {
        if (err.data && typeof err.data === 'object' && 'checked_at' in err.data) renderDataStatus(err.data);
        msg.error(err);
      }
    });
  });
}

function showRelease(result) {
  const box = $('update-release');
  box.hidden = !result.has_update;
  $('update-title').textContent = result.title || '';
  $('update-notes').textContent = result.message || '';
}

function initUpdate(msg) {
  const download = $('update-download');
  const install = $('update-install');
  const progress = $('update-progress');
  $('update-check').addEventListener('click', async (e) => {
    msg.clear();
    download.hidden = true;
    install.hidden = true;
    await withBusy(e.currentTarget, '檢查中…', async () => {
      const result = await get('/api/version/check');
      showRelease(result);
      if (!result.success) msg.error(result.error || '無法檢查桌面更新。');
      else if (result.supported === false) msg.info('這個平台沒有自動更新，請從發行頁面取得新版。');
      else if (result.has_update) {
        msg.info(`有新版本 ${result.latest_version} 可供下載。`);
        download.hidden = false;
      } else msg.ok(`目前已是最新版（${result.current_version}）。`);
    }, msg);
  });
  download.addEventListener('click', async (e) => {
    msg.info('正在下載並驗證安裝檔…');
    progress.hidden = false;
    progress.removeAttribute('value');
    try {
      await withBusy(e.currentTarget, '下載中…', async () => {
        const result = await post('/api/version/download');
        if (result.downloaded) {
          progress.value = 1;
          progress.max = 1;
          msg.ok('安裝檔已下載並通過驗證。');
          download.hidden = true;
          install.hidden = false;
        } else msg.info(result.message || '目前已是最新版。');
      }, msg);
    } finally {
      if (progress.value !== 1) progress.hidden = true;
    }
  });
  install.addEventListener('click', async (e) => {
    await withBusy(e.currentTarget, '啟動中…', async () => {
      const result = await post('/api/version/install');
      if (result.restart_scheduled) msg.warn('Tarvolo 即將關閉並完成更新，完成後會自動重新開啟。');
      else msg.ok('已開啟安裝程式，請依照畫面指示完成更新。');
      install.hidden = true;
    }, msg);
  });
}

function initFeedback(msg) {
  $('feedback-mail').addEventListener('click', async (e) => {
    msg.clear();
    await withBusy(e.currentTarget, '開啟中…', async () => {
      await post('/api/feedback/email');
      msg.ok('已開啟 Email App。');
    }, msg);
  });
}

async function loadAbout() {
  const list = $('about-credits');
  if (list.dataset.loaded) return;
  let credits = null;
  try {
    const response = await fetch('/static/credits.json', { credentials: 'same-origin' });
    if (response.ok) credits = await response.json();
  } catch {
    credits = null;
  }
  list.dataset.loaded = '1';
  list.replaceChildren();
  if (!Array.isArray(credits)) return;
  for (const c of credits) {
    if (!c || typeof c !== 'object' || !c.name) continue;
    const safeUrl = typeof c.url === 'string' && /^https:\/\//i.test(c.url) ? c.url : null;
    list.append(h('li', {},
      safeUrl ? h('a', { href: safeUrl, target: '_blank', rel: 'noopener noreferrer' }, c.name) : c.name,
      c.licence ? ` · ${c.licence}` : '',
      c.note ? h('span', { class: 'muted' }, ` — ${c.note}`) : ''));
  }
}

export function initSettings() {
  const dialog = $('settings-dialog');
  const lookMsg = new Message($('settings-look-msg'));
  const dataMsg = new Message($('data-msg'));
  const updateMsg = new Message($('update-msg'));
  const feedbackMsg = new Message($('feedback-msg'));
  initLook(lookMsg);
  initData(dataMsg);
  initUpdate(updateMsg);
  initFeedback(feedbackMsg);
  $('settings-open').addEventListener('click', () => {
    dialog.showModal();
    loadLook(lookMsg);
    loadDataStatus(dataMsg);
    loadAbout();
  });
}

export function setAboutVersion(version) {
  $('about-version').textContent = version ? `v${version}` : '';
  $('update-current').textContent = version || '—';
}
