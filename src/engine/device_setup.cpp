/*
 * Runs the device-preparation step for a named platform and answers with a success flag, a code
 * and a user message. For iOS it asks the pairing layer for records and grades them. A
 * developer-mode reveal error on any record fails; otherwise the answer is all enabled, any
 * revealed, or plain paired. For Android it lists adb devices and opens the developer settings
 * screen on the first ready phone. Without a ready phone it reports, in this order, an
 * unauthorized, an offline or no phone.
 */
#include "engine/device_setup.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/text.h"
#include "engine/android/adb_output.h"
#include "engine/android/adb_tools.h"

namespace tarvolo {
namespace {

constexpr const char* IOS_TRUST_REQUIRED =
    "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。";
constexpr const char* IOS_PAIRING_FAILED = "iPhone 配對未完成：";
constexpr const char* IOS_DEVICE_NOT_FOUND =
    "尚未偵測到 USB iPhone。請使用可傳輸資料的線、解鎖手機後再按一次。";
constexpr const char* IOS_REVEAL_FAILED_HEAD = "已完成 ";
constexpr const char* IOS_REVEAL_FAILED_TAIL =
    " 的 USB 配對，但暫時無法讓「開發者模式」選項出現。請保持 iPhone 解鎖並信任這部電腦、重新插入傳輸線後再按一次；若 "
    "iOS 低於 16，請先更新系統。";
constexpr const char* IOS_PAIRED_HEAD = "已完成 ";
constexpr const char* IOS_PAIRED_TAIL = " 的 USB 配對。";
constexpr const char* IOS_ENABLED_NOTE = "已偵測到開發者模式開啟，可以直接連接裝置。";
constexpr const char* IOS_REVEALED_NOTE = "已讓「開發者模式」選項出現。";
constexpr const char* IOS_FINISH_ON_PHONE =
    "現在請在 iPhone 打開「設定 → 隱私權與安全性 → 開發者模式」，開啟後依畫面重新啟動並再次確認。Apple "
    "要求最後這一步必須在手機上完成。";
constexpr const char* ADB_UNAVAILABLE = "Android 連線元件尚未就緒：";
constexpr const char* ADB_FAILED = "Android 裝置檢查失敗：";
constexpr const char* ANDROID_SETTINGS_OPENED =
    "已在手機開啟「開發者選項」。請確認 USB 偵錯保持開啟，再回到 Tarvolo 連接裝置。";
constexpr const char* ANDROID_SETTINGS_FAILED = "已連上手機，但無法開啟設定頁：";
constexpr const char* ANDROID_AUTHORIZATION_REQUIRED =
    "已找到 Android 手機。請在手機上的「允許 USB 偵錯嗎？」勾選一律允許並按確定，再按一次。";
constexpr const char* ANDROID_OFFLINE =
    "Android 手機目前離線。請解鎖、重新插線，並將 USB 用途切換為檔案傳輸。";
constexpr const char* ANDROID_DEVICE_NOT_FOUND =
    "尚未偵測到可控制的 Android 手機。第一次仍需在手機上連點版本號碼 7 次並開啟 USB "
    "偵錯；完成後此按鈕就能直接喚醒開發者選項。";
constexpr double ADB_SETUP_TIMEOUT_S = 15.0;
constexpr std::size_t DETAIL_CHARS = 240;
constexpr const char* UNSUPPORTED_PLATFORM = "platform 必須是 ios 或 android。";

// The first `count` characters of UTF-8 text, never splitting a character.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    // Continuation bytes (top bits 10) are skipped uncounted, and the loop stops at the lead byte
    // of character count + 1. With count 2 and "aéb" (bytes a, C3, A9, b) it stops at 'b' and
    // keeps "aé"; count 0 gives "".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == count) break;
  }
  return text.substr(0, i);
}

// adb's reason for a failure: its error output, else its output, else `fallback`.
std::string adb_detail(const AdbRunResult& run, const char* fallback) {
  // Error output is preferred, then ordinary output, then the fallback; each is trimmed before the
  // emptiness test.
  std::string detail = trim(run.err);
  if (detail.empty()) detail = trim(run.out);
  if (detail.empty()) detail = fallback;
  return first_chars(detail, DETAIL_CHARS);
}

// Lowercases byte by byte; it is used only to match ASCII keywords and platform names.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

DeviceSetupResult answer(bool success, std::string code, std::string message) {
  DeviceSetupResult result;
  result.success = success;
  result.code = std::move(code);
  result.message = std::move(message);
  return result;
}

// Any of the four words anywhere in the detail counts, regardless of case. "Device is Locked"
// gives ios_trust_required.
bool mentions_trust(const std::string& detail) {
  const std::string text = lower(detail);
  for (const char* word : {"pair", "trust", "password", "locked"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::string names_of(const std::vector<ios::PairingRecord>& records) {
  std::string names;
  // At most the first three names are joined; further records are left out of the message.
  for (std::size_t i = 0; i < records.size() && i < 3; ++i) {
    if (i) names += "、";
    names += records[i].name.empty() ? "iPhone" : records[i].name;
  }
  return names;
}

DeviceSetupResult prepare_ios(const DeviceSetupDeps& deps) {
  std::vector<ios::PairingRecord> records;
  try {
    // A pairing failure that mentions trust becomes ios_trust_required. Otherwise the message
    // carries the trimmed detail, or the exception's type name when the detail is empty.
    records = ios::prepare_ios_pairing(deps.ios_services, deps.ios_pairing_budget);
  } catch (const std::exception& e) {
    const std::string detail = trim(e.what());
    if (mentions_trust(detail)) return answer(false, "ios_trust_required", IOS_TRUST_REQUIRED);
    return answer(false, "ios_pairing_failed",
                  IOS_PAIRING_FAILED + (detail.empty() ? ios::error_type_name(e) : detail));
  }
  if (records.empty()) return answer(false, "ios_device_not_found", IOS_DEVICE_NOT_FOUND);

  const std::string names = names_of(records);
  // A reveal error on any single record outranks the other outcomes and makes the answer a
  // failure.
  const bool reveal_failed = std::any_of(records.begin(), records.end(), [](const auto& r) {
    return !r.developer_mode_reveal_error.empty();
  });
  DeviceSetupResult result;
  if (reveal_failed) {
    result = answer(false, "ios_developer_mode_reveal_failed",
                    IOS_REVEAL_FAILED_HEAD + names + IOS_REVEAL_FAILED_TAIL);
  } else {
    const bool all_enabled = std::all_of(records.begin(), records.end(), [](const auto& r) {
      // Only a value equal to true counts; every record must have it.
      return r.developer_mode_enabled == true;
    });
    const bool any_revealed = std::any_of(records.begin(), records.end(),
                                          [](const auto& r) { return r.developer_mode_revealed; });
    std::string message = IOS_PAIRED_HEAD + names + IOS_PAIRED_TAIL;
    if (all_enabled) {
      result = answer(true, "ios_developer_mode_enabled", message + IOS_ENABLED_NOTE);
    } else if (any_revealed) {
      result = answer(true, "ios_developer_mode_revealed",
                      message + IOS_REVEALED_NOTE + IOS_FINISH_ON_PHONE);
    } else {
      result = answer(true, "ios_paired", message + IOS_FINISH_ON_PHONE);
    }
  }
  // The records go with every answer past the empty check, the reveal failure included.
  result.devices = std::move(records);
  return result;
}

DeviceSetupResult prepare_android() {
  AdbRunResult listing;
  try {
    // Only AdbError becomes adb_unavailable; other exception types leave this function.
    listing = run_adb({"devices", "-l"}, ADB_SETUP_TIMEOUT_S);
  } catch (const AdbError& e) {
    return answer(false, "adb_unavailable", ADB_UNAVAILABLE + std::string(e.what()));
  }
  // A non-zero exit is reported with adb's own output, cut to DETAIL_CHARS characters.
  if (listing.exit_code != 0)
    return answer(false, "adb_failed", ADB_FAILED + adb_detail(listing, "ADB error"));

  // Every line after the heading: serial, state, then optional details.
  const std::vector<AdbListedDevice> phones = parse_adb_devices(listing.out);
  // Finds the first listed phone whose state matches exactly.
  const auto with_state = [&](const char* wanted) {
    return std::find_if(phones.begin(), phones.end(),
                        [&](const auto& p) { return p.state == wanted; });
  };

  // A ready phone wins even when others are listed as unauthorized or offline.
  if (auto ready = with_state("device"); ready != phones.end()) {
    const std::string serial = ready->serial;
    AdbRunResult opened;
    try {
      // Starts the developer-settings activity on that serial only.
      opened = run_adb({"-s", serial, "shell", "am", "start", "-a",
                        "android.settings.APPLICATION_DEVELOPMENT_SETTINGS"},
                       ADB_SETUP_TIMEOUT_S);
    } catch (const AdbError& e) {
      return answer(false, "android_settings_failed",
                    ANDROID_SETTINGS_FAILED + first_chars(e.what(), DETAIL_CHARS));
    }
    if (opened.exit_code != 0)
      return answer(false, "android_settings_failed",
                    ANDROID_SETTINGS_FAILED + adb_detail(opened, "Settings unavailable"));
    DeviceSetupResult result = answer(true, "android_settings_opened", ANDROID_SETTINGS_OPENED);
    result.serial = serial;
    return result;
  }
  // Without a ready phone, an unauthorized one outranks an offline one.
  if (with_state("unauthorized") != phones.end())
    return answer(false, "android_authorization_required", ANDROID_AUTHORIZATION_REQUIRED);
  if (with_state("offline") != phones.end())
    return answer(false, "android_offline", ANDROID_OFFLINE);
  return answer(false, "android_device_not_found", ANDROID_DEVICE_NOT_FOUND);
}

}  // namespace

DeviceSetupResult prepare_device_setup(const std::string& platform, const DeviceSetupDeps& deps) {
  // The platform name is trimmed and lowercased first, so " iOS " selects iOS.
  const std::string key = lower(trim(platform));
  if (key == "ios") return prepare_ios(deps);
  if (key == "android") return prepare_android();
  // Any other name fails without touching a device.
  return answer(false, "unsupported_platform", UNSUPPORTED_PLATFORM);
}

}  // namespace tarvolo
