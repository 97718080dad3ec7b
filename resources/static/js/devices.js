// Devices panel: listing, connecting, the set-up helper, Android tools and
// the status poll that notices a lost device.

import { get, post } from './api.js';
import { plainText } from './hints.js';
import { bus, set, state } from './state.js';
import { $, h, Message, withBusy } from './ui.js';

const CONNECT_LIMIT_S = 45;
const STATUS_POLL_MS = 5000;

const msg = {};
let devices = [];
let waiting = []; // Android phones listed as unauthorized: they wait for "允許 USB 偵錯"
let listing = false;
let connecting = null; // udid being connected

function platformName(d) {
  return d.platform === 'android' ? 'Android' : 'iPhone';
}

function versionText(d) {
  const v = d.ios_version || '';
  if (d.platform === 'android') return v || 'Android ?';
  return v && v !== 'Unknown' ? `iOS ${v}` : 'iOS 版本未知';
}

function devModeBadge(d) {
  if (d.platform !== 'ios') return null;
  if (d.developer_mode === true) return h('span', { class: 'badge ok' }, '開發者模式：已開啟');
  if (d.developer_mode === false) return h('span', { class: 'badge warn' }, '開發者模式：未開啟');
  return h('span', { class: 'badge' }, '開發者模式：無法讀取');
}

function renderDevices() {
  const list = $('device-list');
  list.replaceChildren();
  if (!devices.length && !waiting.length) {
    list.append(h('li', { class: 'empty' },
      listing ? '正在搜尋手機…' : '尚未找到手機。請用傳輸線連接並解鎖手機，再按「重新整理」。'));
  }
  for (const d of devices) {
    const isConnected = state.device && state.device.udid === d.udid;
    const isConnecting = connecting === d.udid;
    const button = isConnected
      ? h('button', { type: 'button', class: 'btn btn-small btn-danger', onclick: (e) => disconnect(e.currentTarget) }, '中斷連接')
      : h('button', {
        type: 'button', class: 'btn btn-small btn-primary', disabled: connecting !== null,
        onclick: (e) => connect(d, e.currentTarget),
      }, isConnecting ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), '連接中…'] : '連接');
    button.setAttribute('aria-label', `${isConnected ? '中斷連接' : '連接'} ${d.name}`);
    const card = h('li', { class: `device-card${isConnected ? ' is-connected' : ''}`, dataset: { udid: d.udid } },
      h('div', {},
        h('div', { class: 'name' }, d.name || platformName(d)),
        h('div', { class: 'muted small mono' }, `${d.model || ''} · ${d.udid}`)),
      h('div', { class: 'actions' }, button),
      h('div', { class: 'meta' },
        h('span', { class: 'badge accent' }, platformName(d)),
        h('span', { class: 'badge' }, d.connection_type === 'WiFi' ? 'WiFi' : 'USB'),
        h('span', { class: 'badge' }, versionText(d)),
        devModeBadge(d),
        isConnected ? h('span', { class: 'badge ok' }, '已連接') : null),
      d.platform === 'ios' && d.developer_mode === false && !isConnected
        ? h('div', { class: 'progress-note' }, '請先在 iPhone 開啟「設定 → 隱私權與安全性 → 開發者模式」，可用下方的「設定助手」。')
        : null,
      isConnecting ? h('div', { class: 'progress-note', id: 'connect-progress', role: 'status' }, '正在建立連線…') : null);
    list.append(card);
  }
  for (const d of waiting) {
    list.append(h('li', { class: 'device-card is-waiting', dataset: { udid: d.udid } },
      h('div', {},
        h('div', { class: 'name' }, 'Android 手機'),
        h('div', { class: 'muted small mono' }, d.udid)),
      h('div', { class: 'meta' },
        h('span', { class: 'badge accent' }, 'Android'),
        h('span', { class: 'badge' }, d.connection_type === 'WiFi' ? 'WiFi' : 'USB'),
        h('span', { class: 'badge warn' }, '等待允許 USB 偵錯')),
      h('div', { class: 'progress-note', role: 'note' },
        '請解鎖手機，在「允許 USB 偵錯嗎？」視窗勾選「一律允許這部電腦進行偵錯」並按「允許」，再按「重新整理」。')));
  }
  // The command-line diagnostics concern iPhones only.
  $('gps-diagnostics').hidden = !(devices.some((d) => d.platform === 'ios') || state.device?.platform === 'ios');
  renderTcpipChoices();
}

function renderTcpipChoices() {
  const select = $('tcpip-serial');
  const usbAndroid = devices.filter((d) => d.platform === 'android' && d.connection_type !== 'WiFi');
  select.replaceChildren(...(usbAndroid.length
    ? usbAndroid.map((d) => h('option', { value: d.udid }, `${d.name}（${d.udid}）`))
    : [h('option', { value: '' }, '沒有 USB Android 裝置')]));
}

export async function refreshDevices(button) {
  listing = true;
  if (!devices.length) renderDevices();
  const result = await withBusy(button, '搜尋中…', () => get('/api/devices'), msg.devices);
  listing = false;
  if (result) {
    devices = Array.isArray(result.devices) ? result.devices : [];
    waiting = Array.isArray(result.unauthorized) ? result.unauthorized : [];
    if (!devices.length) msg.devices.clear();
  }
  renderDevices();
}

async function connect(device, button) {
  connecting = device.udid;
  renderDevices();
  msg.devices.info(`正在連接 ${device.name}…連線最長可能需要 ${CONNECT_LIMIT_S} 秒，請保持手機解鎖。`);
  const started = Date.now();
  const timer = setInterval(() => {
    const note = $('connect-progress');
    const s = Math.round((Date.now() - started) / 1000);
    if (note) note.textContent = `正在建立連線…已 ${s} 秒（最長約 ${CONNECT_LIMIT_S} 秒）`;
  }, 1000);
  try {
    const data = await post('/api/devices/connect', { udid: device.udid });
    set({ device: data.device || { udid: device.udid, name: device.name, platform: device.platform } });
    msg.devices.ok(`已連接 ${data.device ? data.device.name : device.name}。`);
  } catch (err) {
    msg.devices.error(err);
  } finally {
    clearInterval(timer);
    connecting = null;
    renderDevices();
  }
  void button;
}

async function disconnect(button) {
  const name = state.device ? state.device.name : '';
  const ok = await withBusy(button, '中斷中…', () => post('/api/devices/disconnect'), msg.devices);
  if (ok) {
    set({ device: null });
    msg.devices.ok(`已中斷 ${name || '裝置'} 的連接。`);
  }
  renderDevices();
}

// Follows the server's view of the device: a device that went away is
// reported in place, and one that came back (the same phone plugged in
// again) is shown connected again.
async function pollStatus() {
  if (connecting) return;
  try {
    const data = await get('/api/devices/status');
    if (connecting) return;
    if (data.connected && data.device) {
      const back = state.deviceLost;
      set({ device: { ...(state.device || {}), ...data.device }, deviceLost: null });
      if (back) {
        msg.devices.ok(`${data.device.name || back} 已重新連線。`);
        renderDevices();
      }
    } else if (state.device) {
      const name = state.device.name || '裝置';
      set({ device: null, deviceLost: name });
      msg.devices.error(`${name} 已失去連線。請重新插線並保持手機解鎖，再按「重新整理」後連接。`);
      renderDevices();
    }
  } catch (err) {
    if (!err.sessionExpired && err.status !== 0) msg.devices.error(err);
  }
}

async function setupAssist(platform, button) {
  msg.setup.clear();
  $('setup-msg').replaceChildren(msg.setup.el);
  try {
    const data = await withBusy(button, '檢查中…', () => post('/api/devices/setup-assist', { platform }));
    msg.setup.ok(data.message || '完成。');
    const records = Array.isArray(data.devices) ? data.devices : [];
    if (records.length) {
      $('setup-msg').append(h('ul', { class: 'plain-list small' }, records.map((r) =>
        h('li', {}, h('span', {}, r.name || 'iPhone'),
          h('span', { class: 'muted' }, r.developer_mode_enabled === true ? '開發者模式已開啟'
            : r.developer_mode_revealed ? '已顯示開發者模式選項' : '開發者模式未開啟')))));
    }
    if (data.serial) $('setup-msg').append(h('p', { class: 'muted small' }, `使用的裝置：${data.serial}`));
  } catch (err) {
    msg.setup.error(err);
    if (err.data && err.data.code) msg.setup.el.dataset.code = err.data.code;
  }
}

// Android tools

async function refreshAdb(button) {
  const data = await withBusy(button, '檢查中…', () => get('/api/android/status'), msg.adb);
  if (!data) return;
  $('adb-status').textContent = data.adb_installed
    ? `已安裝${data.adb_bundled ? '（Tarvolo 內建）' : '（系統）'}：${data.adb_path}`
    : '未安裝（連接 Android 手機時會自動下載，或按「下載 ADB」）';
  const list = $('wifi-device-list');
  list.replaceChildren(...(data.wifi_devices || []).map((serial) =>
    h('li', {}, h('span', { class: 'mono small' }, serial),
      h('button', { type: 'button', class: 'btn btn-small', onclick: (e) => wifiDisconnect(serial, e.currentTarget) }, '中斷'))));
}

async function downloadAdb(button) {
  msg.adb.info('正在下載 Android Platform Tools，可能需要一點時間…');
  const data = await withBusy(button, '下載中…', () => post('/api/android/download-adb'), msg.adb);
  if (data) msg.adb.ok(data.message);
  await refreshAdb();
}

async function installDriver(button) {
  const data = await withBusy(button, '安裝中…', () => post('/api/android/install-driver'), msg.adb);
  if (data) msg.adb.ok(data.message);
}

function formValues(form) {
  return Object.fromEntries(new FormData(form).entries());
}

async function wifiPair(form) {
  const { ip, port, code } = formValues(form);
  const button = form.querySelector('button');
  const data = await withBusy(button, '配對中…', () => post('/api/android/wifi-pair', { ip, port, code }), msg.pair);
  if (data) msg.pair.ok(data.message);
}

async function wifiConnect(form) {
  const { ip, port } = formValues(form);
  const body = { ip };
  if (port.trim() !== '') body.port = port;
  const button = form.querySelector('button');
  const data = await withBusy(button, '連接中…', () => post('/api/android/wifi-connect', body), msg.connect);
  if (!data) return;
  msg.connect.ok(`${data.message}。請在上方清單連接這支手機。`);
  await Promise.all([refreshAdb(), refreshDevices()]);
}

async function wifiDisconnect(serial, button) {
  const data = await withBusy(button, '中斷中…', () => post('/api/android/wifi-disconnect', { serial }), msg.connect);
  if (data) msg.connect.ok(data.message);
  await refreshAdb();
}

async function enableTcpip(form) {
  const { serial, port } = formValues(form);
  const body = { serial };
  if (port.trim() !== '') body.port = port;
  const button = form.querySelector('button');
  const data = await withBusy(button, '啟用中…', () => post('/api/android/enable-wifi', body), msg.tcpip);
  if (!data) return;
  msg.tcpip.ok(data.message);
  if (data.ip) {
    const connectForm = $('wifi-connect-form');
    connectForm.elements.ip.value = data.ip;
    connectForm.elements.port.value = String(data.port || 5555);
  }
}

async function phoneWifi(action, button) {
  const data = await withBusy(button, '切換中…', () => post('/api/android/wifi-toggle', { action }), msg.phoneWifi);
  if (data) msg.phoneWifi.ok(data.message);
}

async function gpsTest(button) {
  msg.gpsTest.info('逐一測試 6 種格式，每種約 1.5 秒…');
  const list = $('gps-test-results');
  list.replaceChildren();
  let results = [];
  try {
    const data = await withBusy(button, '測試中…', () => post('/api/gps/test'));
    msg.gpsTest.ok(data.message);
    results = data.all_results || [];
  } catch (err) {
    msg.gpsTest.error(err);
    results = (err.data && err.data.all_results) || [];
  }
  list.replaceChildren(...results.map((r) => h('li', {},
    `格式 ${r.index + 1}：${r.success ? (r.persistent ? '成功（持久連線）' : '成功') : `失敗${r.error ? `（${plainText(r.error)}）` : ''}`}`)));
}

function onSubmit(id, handler) {
  $(id).addEventListener('submit', (e) => {
    e.preventDefault();
    handler(e.currentTarget);
  });
}

export function initDevices() {
  msg.devices = new Message($('devices-msg'));
  msg.setup = new Message(h('p'));
  msg.adb = new Message($('adb-msg'));
  msg.pair = new Message($('wifi-pair-msg'));
  msg.connect = new Message($('wifi-connect-msg'));
  msg.tcpip = new Message($('tcpip-msg'));
  msg.phoneWifi = new Message($('phone-wifi-msg'));
  msg.gpsTest = new Message($('gps-test-msg'));

  $('devices-refresh').addEventListener('click', (e) => refreshDevices(e.currentTarget));
  $('setup-ios').addEventListener('click', (e) => setupAssist('ios', e.currentTarget));
  $('setup-android').addEventListener('click', (e) => setupAssist('android', e.currentTarget));
  $('adb-refresh').addEventListener('click', (e) => refreshAdb(e.currentTarget));
  $('adb-download').addEventListener('click', (e) => downloadAdb(e.currentTarget));
  $('driver-install').addEventListener('click', (e) => installDriver(e.currentTarget));
  $('phone-wifi-off').addEventListener('click', (e) => phoneWifi('disable', e.currentTarget));
  $('phone-wifi-on').addEventListener('click', (e) => phoneWifi('enable', e.currentTarget));
  $('gps-test').addEventListener('click', (e) => gpsTest(e.currentTarget));
  onSubmit('wifi-pair-form', wifiPair);
  onSubmit('wifi-connect-form', wifiConnect);
  onSubmit('tcpip-form', enableTcpip);
  $('android-tools').addEventListener('toggle', (e) => {
    if (e.currentTarget.open) refreshAdb();
  });
  bus.on('change:env', (env) => {
    $('driver-install').hidden = !(env && env.desktop_platform === 'windows');
  });
  bus.on('change:device', renderDevices);

  renderDevices();
  setInterval(pollStatus, STATUS_POLL_MS);
}

// Learns which device the server already has (after a page reload), then lists.
export async function loadDevices() {
  try {
    const status = await get('/api/devices/status');
    if (status.connected && status.device) set({ device: status.device });
  } catch (err) {
    msg.devices.error(err);
  }
  await refreshDevices($('devices-refresh'));
}
