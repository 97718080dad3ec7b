// The colour theme, kept in the server's preference store ("classic" by default).

import { get, post } from './api.js';
import { bus } from './state.js';
import { $ } from './ui.js';

const THEMES = ['black', 'white', 'classic'];
const DEFAULT_THEME = 'classic';

export function applyTheme(theme) {
  const t = THEMES.includes(theme) ? theme : DEFAULT_THEME;
  document.body.dataset.theme = t;
  $('theme-select').value = t;
  // The grid tiles read their colours from the theme.
  bus.emit('theme', t);
}

function showPollError(text) {
  const el = $('poll-error');
  el.textContent = text;
  el.hidden = false;
}

// The choice lives in the server's preference store, so it is the same in
// every window and survives restarts.
// Only the answer to the latest choice is applied: quick changes in a row
// must not be undone by an earlier answer arriving last.
let latestSave = 0;

export async function saveTheme(theme) {
  const previous = document.body.dataset.theme;
  const mine = ++latestSave;
  applyTheme(theme);
  try {
    const data = await post('/api/ui/theme', { theme });
    if (mine === latestSave) applyTheme(data.theme);
    return data.theme;
  } catch (err) {
    if (mine === latestSave) applyTheme(previous);
    throw err;
  }
}

export async function initTheme() {
  $('theme-select').addEventListener('change', async (e) => {
    try {
      await saveTheme(e.currentTarget.value);
    } catch (err) {
      if (!err.sessionExpired) showPollError(`外觀設定未儲存：${err.message}`);
    }
  });
  try {
    const data = await get('/api/ui/theme');
    applyTheme(data.theme);
  } catch (err) {
    applyTheme(DEFAULT_THEME);
    if (!err.sessionExpired) showPollError(`無法讀取外觀設定：${err.message}`);
  }
}
