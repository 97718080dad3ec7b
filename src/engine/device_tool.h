#pragma once
// The iOS device-services command-line tool: its command formats, and running
// it in development runs. A packaged run never starts it and works through the
// built-in device library instead.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"

namespace tarvolo {

// Names the tool's executable; unset, DEVICE_TOOL_DEFAULT_NAME is looked up on PATH.
inline constexpr const char* DEVICE_TOOL_ENV = "TARVOLO_DEVICE_TOOL";
inline constexpr const char* DEVICE_TOOL_DEFAULT_NAME = "pymobiledevice3";
inline constexpr std::chrono::duration<double> DEVICE_TOOL_TIMEOUT{15.0};
inline constexpr int DEVICE_TOOL_FORMAT_COUNT = 6;

inline constexpr const char* DEVICE_TOOL_PACKAGED_REFUSAL =
    "安裝版不會啟動 iOS 裝置命令列工具，改由內建的裝置連線元件處理。";

// The tool could not be run: refused in a packaged run, not found, or not started.
class DeviceToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tool outlived its time-out and was killed.
class DeviceToolTimeout : public DeviceToolError {
 public:
  using DeviceToolError::DeviceToolError;
};

// Command formats by index (0..5); any other index falls back to the set
// command of index 0 with the tunnel arguments "--udid {udid}".
[[nodiscard]] std::vector<std::string> device_tool_tunnel_args(int index, const std::string& udid);
[[nodiscard]] std::vector<std::string> device_tool_set_command(int index, const std::string& udid,
                                                               double lat, double lng);
[[nodiscard]] std::vector<std::string> device_tool_clear_command(int index,
                                                                 const std::string& udid);
[[nodiscard]] std::vector<std::string> device_tool_play_command(int index, const std::string& udid,
                                                                const std::filesystem::path& gpx);

struct DeviceToolConfig {
  bool packaged = false;
  std::string executable;  // a path, or a name looked up on PATH

  // The running program's settings: packaged or not, and TARVOLO_DEVICE_TOOL.
  [[nodiscard]] static DeviceToolConfig current();
};

struct DeviceToolRun {
  int returncode = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the tool to its end. Throws DeviceToolTimeout when the time-out passes
// (the tool and its children are killed) and DeviceToolError when it cannot run.
[[nodiscard]] DeviceToolRun run_device_tool(
    const std::vector<std::string>& args,
    std::chrono::duration<double> timeout = DEVICE_TOOL_TIMEOUT,
    const DeviceToolConfig& config = DeviceToolConfig::current());

// Starts the tool as a long-running child in its own session, its stdin an
// open pipe it waits on for ever (which keeps its link to the iPhone, and so the
// simulated position, alive) and its outputs on the null device, so a full pipe
// can never stall it. Keep the handle: dropping it ends the tool. Throws
// DeviceToolError when it cannot be started.
enum class ToolInput { open_pipe, null_device };
// With ToolInput::null_device the tool reads end of file at once instead; for
// tools that end by themselves.
[[nodiscard]] std::unique_ptr<ChildProcess> start_device_tool(
    const std::vector<std::string>& args,
    const DeviceToolConfig& config = DeviceToolConfig::current(),
    ToolInput input = ToolInput::open_pipe);

// Ends a tool started by start_device_tool and everything it started: closes
// its stdin, sends SIGTERM to its group so it can take its DVT link and TUN
// interface down, and sends SIGKILL after one second. A tool that is already
// gone is fine.
void _kill_process_tree(ChildProcess& child);

}  // namespace tarvolo
