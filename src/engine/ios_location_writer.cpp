#include "engine/ios_location_writer.h"

#include <algorithm>

#include "common/console.h"
#include "engine/device_tool.h"

namespace tarvolo {
namespace {

constexpr auto TOOL_TIMEOUT = std::chrono::seconds(10);

}  // namespace

IosLocationWriter::IosLocationWriter(const DeviceSession& session,
                                     std::shared_ptr<ios::LocationServices> services,
                                     PersistentGpsBudgets budgets)
    : session_(session), link_(std::make_unique<PersistentGPS>(std::move(services), budgets)) {}

bool IosLocationWriter::process_alive() const {
  auto process = process_.load();
  return process && process->running();
}

void IosLocationWriter::kill_process() {
  auto process = process_.load();
  if (!process) return;
  try {
    _kill_process_tree(*process);
    (void)process->wait(std::chrono::seconds(2));
  } catch (const std::exception&) {
  }
  process_ = std::shared_ptr<ChildProcess>();
}

bool IosLocationWriter::write(double lat, double lng) {
  std::lock_guard lock(write_lock_);
  if (link_->connected() && link_->set_location(lat, lng)) return true;
  kill_process();
  const auto udid = session_.udid();
  if (!udid) return false;

  if (const int known = working_format_.load(); known >= 0) {
    try {
      const DeviceToolRun run =
          run_device_tool(device_tool_set_command(known, *udid, lat, lng), TOOL_TIMEOUT);
      if (run.returncode == 0) {
        console_line("✅ GPS 設定成功（格式 " + std::to_string(known + 1) + "）");
        return true;
      }
      console_line("⚠️  格式 " + std::to_string(known + 1) + " 失敗 (rc=" +
                   std::to_string(run.returncode) + "): " + run.stderr_text.substr(0, 300));
      working_format_ = -1;
    } catch (const DeviceToolTimeout&) {
      console_line("✅ GPS 設定成功（格式 " + std::to_string(known + 1) + "，持續連線中）");
      return true;
    } catch (const std::exception& e) {
      console_line(std::string("⚠️  執行失敗: ") + e.what());
    }
  }

  for (int index = 0; index < DEVICE_TOOL_FORMAT_COUNT; ++index) {
    try {
      const DeviceToolRun run =
          run_device_tool(device_tool_set_command(index, *udid, lat, lng), TOOL_TIMEOUT);
      if (run.returncode == 0) {
        working_format_ = index;
        console_line("✅ GPS 設定成功（格式 " + std::to_string(index + 1) + "）");
        return true;
      }
      console_line("⚠️  格式 " + std::to_string(index + 1) + " 失敗 (rc=" +
                   std::to_string(run.returncode) + "): " + run.stderr_text.substr(0, 300));
    } catch (const DeviceToolTimeout&) {
      working_format_ = index;
      console_line("✅ GPS 設定成功（格式 " + std::to_string(index + 1) + "，持續連線中）");
      return true;
    } catch (const std::exception& e) {
      console_line("⚠️  格式 " + std::to_string(index + 1) + " 執行失敗: " + e.what());
    }
  }
  console_line("❌ 所有 6 種 GPS 指令格式都失敗");
  console_line("   1. 確認 tunneld 正在執行");
  console_line("   2. 確認 iPhone 已開啟 Developer Mode");
  console_line("   3. 確認 iPhone 已信任這部電腦");
  return false;
}

bool IosLocationWriter::quick_write(double lat, double lng) {
  const auto udid = session_.udid();
  if (!udid) return false;
  if (link_->connected()) return link_->set_location(lat, lng);
  const int index = std::max(0, working_format_.load());
  std::lock_guard lock(write_lock_);
  try {
    return run_device_tool(device_tool_set_command(index, *udid, lat, lng), std::chrono::seconds(5))
               .returncode == 0;
  } catch (const DeviceToolTimeout&) {
    return true;  // the tool was still holding the position when it was cut off
  } catch (const std::exception&) {
    return false;
  }
}

ClearResult IosLocationWriter::clear() {
  const auto udid = session_.udid();
  if (!udid) return {"裝置已離線，無法關閉虛擬定位服務。"};
  bool cleared = false;
  if (link_->connected()) {
    cleared = link_->clear_location();
    try {
      link_->disconnect();
    } catch (const std::exception& e) {
      return {std::string("iPhone 定位連線未能完整關閉：") + e.what()};
    }
  } else if (!DeviceToolConfig::current().packaged) {
    const int index = std::max(0, working_format_.load());
    try {
      cleared =
          run_device_tool(device_tool_clear_command(index, *udid), TOOL_TIMEOUT).returncode == 0;
    } catch (const std::exception& e) {
      return {std::string("iPhone 虛擬定位服務未能關閉：") + e.what()};
    }
  }
  if (cleared) return {};
  const std::string reason = link_->last_error();
  return {reason.empty() ? std::string("iPhone 虛擬定位服務未能完整關閉。") : reason};
}

}  // namespace tarvolo
