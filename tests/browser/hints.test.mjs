// What the user reads: server texts get the hint of the platform in use,
// technical details become plain sentences, and the history folds joystick
// steps into one row.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { plainText } from '../../resources/static/js/hints.js';
import { foldJoystick } from '../../resources/static/js/lists.js';

describe('plainText', () => {
  const android = { platform: 'android', desktop: 'linux' };
  const iphone = { platform: 'ios', desktop: 'darwin' };
  const cases = [
    // [name, server text, context, must contain, must not contain]
    ['a teleport failure on Android names Android\'s settings', '定位寫入失敗，請確認裝置連線與 Developer Mode。', android,
      /^定位寫入失敗，請確認裝置連線與 Developer Mode。\nAndroid 手機：.*USB 偵錯/, /開發者模式/],
    ['the same failure on an iPhone points to its switch', '定位寫入失敗，請確認裝置連線與 Developer Mode。', iphone,
      /\niPhone：.*隱私權與安全性 → 開發者模式/, /Android/],
    ['a walk refusal that names the iPhone, on Android', '無法啟動路線，請確認 iPhone 已連線。', android, /\nAndroid 手機：/, null],
    ['usbmuxd', 'iPhone 配對未完成：usbmuxd not reachable (error -1)', iphone,
      /^iPhone 配對未完成：電腦上的 iPhone 連線服務沒有回應。/, /not reachable|usbmuxd/],
    ['usbmuxd on Linux names the service to start', 'iPhone 配對未完成：usbmuxd not reachable (error -1)', android,
      /Linux 需要系統的 usbmuxd 服務/, /not reachable/],
    ['tunneld', '所有 6 種 GPS 指令格式都失敗。請確認 tunneld 是否在執行中。', iphone, /開發者模式/, /tunneld/],
    ['an environment variable', '找不到 iOS 裝置命令列工具（pymobiledevice3）。請先安裝，或以環境變數 TARVOLO_DEVICE_TOOL 指定其路徑。',
      iphone, /只在開發測試時使用/, /TARVOLO_|環境變數/],
    ['raw English detail of an iPhone error', 'iPhone 開發者連線建立失敗：ConnectionError', iphone,
      /^iPhone 開發者連線建立失敗。請重新插線/, /ConnectionError/],
    ['the developer disk image', 'iPhone 開發者連線建立失敗：the iPhone does not offer the instruments service (com.apple.instruments.dtservicehub): the developer disk image is not mounted.',
      iphone, /開發者服務尚未啟用/, /disk image|dtservicehub/],
    ['a Chinese text stays as it is', '裝置已離線，請重新連接', android, /^裝置已離線，請重新連接$/, null],
    ['an address in an Android message stays', '無法連接: 192.168.1.20:5555', android, /^無法連接: 192\.168\.1\.20:5555$/, null],
  ];
  for (const [name, text, context, has, hasNot] of cases) {
    test(name, () => {
      const out = plainText(text, context);
      assert.match(out, has);
      if (hasNot) assert.doesNotMatch(out, hasNot);
    });
  }
});

test('foldJoystick folds consecutive joystick entries only', () => {
  const e = (label, t) => ({ label, lat: t, lng: t, timestamp: `2026-01-01T10:00:0${t}` });
  // Newest first, as the list shows them.
  const rows = foldJoystick([e('搖桿', 9), e('搖桿', 8), e('搖桿', 7), e('台北 101', 6), e('搖桿', 5), e('', 4)]);
  assert.deepEqual(rows.map((r) => [r.label, r.count, r.lat]), [
    ['搖桿（3 筆）', 3, 9], ['台北 101', 1, 6], ['搖桿', 1, 5], ['', 1, 4],
  ]);
  assert.equal(rows[0].first, '2026-01-01T10:00:07');
  assert.equal(rows[0].teleportLabel, '搖桿');
});
