// The single-coordinate box: exactly one "latitude, longitude" pair of plain
// decimal numbers. A typo must never turn into some other valid place, so
// anything that is not a clean pair is refused with the reason.

import { normalizeMinus, parseCoordList } from './coords.js';

const SIGN = '[-\\u2212\\u2013\\u2014\\uFF0D]';
const PLAIN_NUMBER = new RegExp(`^${SIGN}?\\p{Nd}+(?:\\.\\p{Nd}+)?$`, 'u');
const COMMAS = /[,\uFF0C]/u;
const BRACKETS = [['(', ')'], ['[', ']'], ['\uFF08', '\uFF09']];

export const EXAMPLE = '25.0330, 121.5654';

// Why one side of the pair is not a plain decimal number.
function numberProblem(text, which) {
  if (!text) return `少了${which}。請輸入一組「緯度, 經度」，例如 ${EXAMPLE}。`;
  const plain = normalizeMinus(text);
  if (/^[-+]?[\p{Nd}.]+[eE][-+]?\p{Nd}+$/u.test(plain)) {
    return `${which}「${text}」是科學記號，請改用一般小數（例如 ${EXAMPLE}）。`;
  }
  if ((plain.match(/\./g) || []).length > 1) return `${which}「${text}」有兩個以上的小數點，請檢查是否打錯。`;
  const stray = [...plain].find((ch) => !/[\p{Nd}.-]/u.test(ch));
  if (stray !== undefined) {
    const shown = /\s/u.test(stray) ? '空格' : `「${stray}」`;
    return `${which}「${text}」中有${shown}，座標只能包含數字、小數點與負號。`;
  }
  return `${which}「${text}」不是有效的數字，請檢查是否打錯。`;
}

// Answers {lat, lng, zero} for a clean pair, or {error} with a message for the user.
export function parseSingleCoordinate(input) {
  let text = String(input ?? '').trim();
  for (const [open, close] of BRACKETS) {
    if (text.startsWith(open) && text.endsWith(close)) {
      text = text.slice(open.length, -close.length).trim();
      break;
    }
  }
  if (!text) return { error: `請輸入座標，例如 ${EXAMPLE}（緯度在前，以逗號分隔）。` };
  if (!/\p{Nd}/u.test(text)) {
    return { error: `請輸入有效的座標，例如 ${EXAMPLE}（緯度在前，以逗號分隔）。要找地名，請用上方的「搜尋地點」。` };
  }
  const parts = text.split(COMMAS).map((p) => p.trim());
  if (parts.length === 1) {
    return { error: `請用逗號分隔緯度與經度，例如 ${EXAMPLE}。` };
  }
  if (parts.length > 2) {
    return { error: `這裡一次只能輸入一組座標（找到 ${parts.length - 1} 個逗號）。要走多個座標，請用「路線」頁的座標清單。` };
  }
  const [latText, lngText] = parts;
  if (!PLAIN_NUMBER.test(latText)) return { error: numberProblem(latText, '緯度') };
  if (!PLAIN_NUMBER.test(lngText)) return { error: numberProblem(lngText, '經度') };
  const [point] = parseCoordList(`${latText},${lngText}`);
  if (!point) return { error: '座標超出範圍：緯度必須介於 -90 到 90，經度必須介於 -180 到 180（緯度在前）。' };
  return { lat: point.lat, lng: point.lng, zero: point.lat === 0 && point.lng === 0 };
}
