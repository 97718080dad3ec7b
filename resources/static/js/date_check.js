// Warns when a destination is on another calendar date than this computer,
// as the server works it out from the city-walk areas' time zones.

import { post } from './api.js';
import { parseSingleCoordinate } from './coord_input.js';
import { bus } from './state.js';
import { $, Message } from './ui.js';

const CHECK_DELAY_MS = 350;
let box = null;
let timer = null;
let asked = 0; // only the newest answer is shown

export function dateWarningText(result) {
  const where = result.destination_name ? `${result.destination_name}（${result.destination_time_zone}）` : result.destination_time_zone;
  return `⚠️ 目的地附近的${where}現在是 ${result.destination_date}，與這台電腦的日期 ${result.device_date} 不同。` +
    '遊戲的每日重置、活動與獎勵可能以當地日期計算。';
}

// Checks one coordinate; answers the server's result, or null when unknown.
export async function checkDestinationDate(lat, lng) {
  const ticket = ++asked;
  let result = null;
  try {
    result = await post('/api/coordinate/date-check', { lat, lng });
  } catch {
    result = null; // the check is advice only; a failure shows nothing
  }
  if (ticket !== asked) return null;
  if (result && result.warning) box.warn(dateWarningText(result));
  else box.clear();
  return result;
}

function checkTypedSoon() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    const parsed = parseSingleCoordinate($('teleport-coords').value);
    if (parsed.error) {
      asked += 1;
      box.clear();
      return;
    }
    checkDestinationDate(parsed.lat, parsed.lng);
  }, CHECK_DELAY_MS);
}

export function initDateCheck() {
  box = new Message($('date-check-msg'));
  $('teleport-coords').addEventListener('input', checkTypedSoon);
  // Any teleport (map, search, lists) is checked as well.
  bus.on('teleported', async (location) => {
    const result = await checkDestinationDate(Number(location.lat), Number(location.lng));
    if (result && result.warning && $('panel-teleport').hidden) {
      bus.emit('map:message', { text: dateWarningText(result), kind: 'warn' });
    }
  });
}
