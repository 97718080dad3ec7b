// Messages shown to the user in plain Traditional Chinese. The server's own
// texts stay as they are; where one names the wrong platform or carries a
// raw technical detail, the page adds the right hint or puts a plain
// sentence in its place.

const ANDROID_HINT = 'Android 手機：請確認傳輸線已接好、已開啟「USB 偵錯」，並在「開發人員選項 → 選取模擬位置應用程式」中允許模擬位置。';
const IPHONE_HINT = 'iPhone：請確認手機已解鎖、信任這部電腦，並已開啟「設定 → 隱私權與安全性 → 開發者模式」。';

const IPHONE_SERVICE = '電腦上的 iPhone 連線服務沒有回應。請重新插上 iPhone 並解鎖後再試。';
const DEVELOPER_IMAGE = 'iPhone 的開發者服務尚未啟用。請保持 iPhone 解鎖並重新插線；若仍不行，請在 Mac 上用 Xcode 連接一次這支 iPhone。';
const NO_TOOL = '這台電腦沒有 iPhone 命令列工具；它只在開發測試時使用，一般使用不需要。';

// Replaces the parts of `text` that a user cannot act on.
export function plainText(text, { platform = '', desktop = '' } = {}) {
  let out = String(text ?? '');
  if (/usbmuxd/i.test(out)) {
    out = out.replace(/usbmuxd[^。\n]*/i, '').replace(/[：:]\s*$/, '');
    out = `${out ? `${out}：` : ''}${IPHONE_SERVICE}`;
    if (desktop === 'linux') out += '（Linux 需要系統的 usbmuxd 服務在執行）';
  }
  if (/developer disk image|dtservicehub/i.test(out)) out = out.replace(/the iPhone does not offer[\s\S]*$/i, DEVELOPER_IMAGE);
  if (/環境變數|TARVOLO_[A-Z_]+/.test(out)) out = NO_TOOL;
  out = out.replace('請確認 tunneld 是否在執行中。', '請確認 iPhone 已連接、解鎖並開啟開發者模式。')
    .replace(/tunneld:?\s*/g, '');
  // An iPhone error whose detail after the colon is raw English.
  const m = out.match(/^(iPhone[^：]*)：\s*([\x20-\x7e]+)$/s);
  if (m && /[A-Za-z]{4,}/.test(m[2])) out = `${m[1]}。請重新插線並解鎖手機後再試。`;
  return withPlatformHint(out, platform);
}

// A text that names Developer Mode or the iPhone for both platforms gets the
// hint of the platform actually in use.
export function withPlatformHint(text, platform) {
  const general = /Developer Mode|請確認 iPhone 已連線|請確認裝置連線/.test(text);
  if (!general || !platform) return text;
  const hint = platform === 'android' ? ANDROID_HINT : IPHONE_HINT;
  return text.includes(hint) ? text : `${text}\n${hint}`;
}
