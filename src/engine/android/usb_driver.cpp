/*
 * Installs the Windows USB driver by running pnputil on an android_winusb.inf found under the
 * tools folders. The no-argument overload collects the real platform and folders, then hands them
 * to the overload that does the work. That overload maps each way the process run can end to one
 * UsbDriverOutcome, each with its own message.
 */
#include "engine/android/usb_driver.h"

#include <chrono>
#include <cmath>

#include "common/desktop_runtime.h"
#include "common/process.h"
#include "common/text.h"
#include "engine/android/adb_tools.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using enum UsbDriverOutcome;

}  // namespace

UsbDriverResult install_windows_usb_driver() {
  const AdbSearchPlaces places = adb_search_places();
  UsbDriverInstall how;
  how.windows = platform_key() == "win32";
  how.user_tools_dir = places.user_tools_dir;
  how.resource_tools_dir = places.resource_tools_dir;
  return install_windows_usb_driver(how);
}

UsbDriverResult install_windows_usb_driver(const UsbDriverInstall& how) {
  if (!how.windows) return {not_windows, "此功能僅限 Windows"};

  fs::path inf;
  // The user tools folder is checked before the resource folder, so a driver the user placed there
  // wins; a filesystem error counts as not found.
  for (const fs::path& folder : {how.user_tools_dir, how.resource_tools_dir}) {
    std::error_code ec;
    const fs::path candidate = folder / "usb_driver" / "android_winusb.inf";
    if (fs::exists(candidate, ec)) {
      inf = candidate;
      break;
    }
  }
  if (inf.empty()) {
    return {driver_missing,
            "驅動檔案不存在。請下載 Google USB Driver 並放到 tools/usb_driver/ 目錄。"};
  }

  ProcessOptions options;
  // Seconds are rounded up to whole milliseconds, e.g. 0.0015 s becomes 2 ms.
  options.timeout =
      std::chrono::milliseconds(static_cast<long long>(std::ceil(how.timeout_s * 1000)));
  options.new_session = true;
  const ProcessResult r =
      run_process({how.pnputil, "/add-driver", inf.string(), "/install"}, options);
  if (!r.started) return {start_failed, "驅動安裝錯誤: " + r.start_error};
  if (r.timed_out) return {timed_out, "驅動安裝超時"};
  const std::string output = trim(r.out + r.err);
  if (r.exit_code == 0) return {installed, "驅動安裝成功！\n" + output};
  return {refused, "驅動安裝失敗（可能需要以管理員身份執行）。\n" + output};
}

}  // namespace tarvolo
