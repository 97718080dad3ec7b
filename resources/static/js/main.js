// Starts the main window: environment, theme, tabs and every panel.

import { get, onSessionExpired } from './api.js';
import { initCityWalk } from './city_walk.js';
import { initDateCheck } from './date_check.js';
import { initDestinations } from './destinations.js';
import { initDevices, loadDevices } from './devices.js';
import { initHomeReturn } from './home_return.js';
import { initJoystick } from './joystick.js';
import { initJumpGuard } from './jump_guard.js';
import { initLists } from './lists.js';
import { initLocation } from './location.js';
import { MapView } from './map.js';
import { initParks } from './parks.js';
import { initSearch } from './search.js';
import { applyEnv, bus, set, state } from './state.js';
import { plainText } from './hints.js';
import { initSettings, setAboutVersion } from './settings.js';
import { initTheme } from './theme.js';
import { $, errorFilters } from './ui.js';
import { initWalk } from './walk.js';
import { initRoutes } from './routes.js';

function initTabs() {
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  const select = (tab, focus) => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      $(t.getAttribute('aria-controls')).hidden = !on;
    }
    if (focus) tab.focus();
    bus.emit(`tab:${tab.id.replace('tab-', '')}`);
  };
  for (const tab of tabs) {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (e) => {
      const i = tabs.indexOf(tab);
      let next = null;
      if (e.key === 'ArrowRight') next = tabs[(i + 1) % tabs.length];
      if (e.key === 'ArrowLeft') next = tabs[(i - 1 + tabs.length) % tabs.length];
      if (e.key === 'Home') next = tabs[0];
      if (e.key === 'End') next = tabs[tabs.length - 1];
      if (next) {
        e.preventDefault();
        select(next, true);
      }
    });
  }
}

function initSessionBanner() {
  onSessionExpired((err) => {
    $('session-banner-text').textContent = err.message;
    $('session-banner').hidden = false;
  });
  $('reload-page').addEventListener('click', () => window.location.reload());
}

// The device's name may be cut short in a narrow window; its state never is.
function renderDevicePill() {
  const pill = $('device-pill');
  const name = $('device-pill-text');
  const shown = (state, text, status = '') => {
    pill.dataset.state = state;
    name.textContent = text;
    $('device-pill-state').textContent = status;
    pill.title = `${text}${status}`;
  };
  pill.classList.remove('is-on', 'is-lost', 'is-unknown');
  if (state.serverDown) {
    pill.classList.add('is-unknown');
    shown('unknown', 'Tarvolo 未回應');
  } else if (state.device) {
    pill.classList.add('is-on');
    const kind = state.device.platform === 'android' ? 'Android' : 'iPhone';
    shown('on', state.device.name || kind, ' · 已連接');
  } else if (state.deviceLost) {
    pill.classList.add('is-lost');
    shown('lost', state.deviceLost, ' 已離線');
  } else {
    shown('none', '未連接裝置');
  }
}

async function loadEnv() {
  try {
    const env = await get('/api/env');
    applyEnv(env);
    set({ env });
    $('app-version').textContent = `v${env.version}`;
    setAboutVersion(env.version);
  } catch (err) {
    $('app-version').textContent = '';
    const el = $('poll-error');
    el.textContent = err.message;
    el.hidden = false;
  }
}

async function main() {
  errorFilters.push((text) => plainText(text, { platform: state.device?.platform, desktop: state.env?.desktop_platform }));
  initSessionBanner();
  initTabs();
  // Before the map: its tile errors must not arrive before the panels listen.
  await loadEnv(); // the panels take the walk speeds from it
  const view = new MapView($('map'));
  window.tarvoloMap = view; // handy in the browser console and for tests
  bus.on('theme', () => view.map.eachLayer((layer) => { if (layer.redraw && !layer.getAttribution?.()) layer.redraw(); }));
  bus.on('change:device', (device) => {
    if (device) set({ deviceLost: null });
    renderDevicePill();
  });
  bus.on('change:deviceLost', renderDevicePill);
  bus.on('change:serverDown', renderDevicePill);
  initDevices();
  initJumpGuard();
  initLocation(view);
  initSearch();
  initWalk(view);
  initRoutes();
  initJoystick();
  initLists(view);
  initCityWalk(view);
  initDateCheck();
  initParks(view);
  initDestinations(view);
  initHomeReturn(view);
  initTheme();
  initSettings();
  loadDevices();
  renderDevicePill();
  window.addEventListener('resize', () => view.invalidate());
}

main();
