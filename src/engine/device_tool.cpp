#include "engine/device_tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/desktop_runtime.h"
#include "common/numbers.h"

namespace tarvolo {
namespace {

using Words = std::vector<std::string>;

bool valid_index(int index) { return index >= 0 && index < DEVICE_TOOL_FORMAT_COUNT; }

// Indexes 3 and 5 address the older command tree without "dvt".
bool uses_plain_tree_for_play(int index) { return index == 3 || index == 5; }

Words set_words(int index) {
  if (index == 3 || index == 5) return {"developer", "simulate-location", "set"};
  return {"developer", "dvt", "simulate-location", "set"};
}

Words clear_words(int index) {
  if (index == 2 || index == 3 || index == 5) return {"developer", "simulate-location", "clear"};
  return {"developer", "dvt", "simulate-location", "clear"};
}

Words join(Words head, const Words& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::filesystem::path resolve_executable(const DeviceToolConfig& config) {
  const std::string& name =
      config.executable.empty() ? std::string(DEVICE_TOOL_DEFAULT_NAME) : config.executable;
  std::filesystem::path found = find_executable(name);
  if (found.empty())
    throw DeviceToolError("找不到 iOS 裝置命令列工具（" + name + "）。請先安裝，或以環境變數 " +
                          DEVICE_TOOL_ENV + " 指定其路徑。");
  return found;
}

Words tool_argv(const DeviceToolConfig& config, const Words& args) {
  if (config.packaged) throw DeviceToolError(DEVICE_TOOL_PACKAGED_REFUSAL);
  return join({resolve_executable(config).string()}, args);
}

}  // namespace

Words device_tool_tunnel_args(int index, const std::string& udid) {
  switch (index) {
    case 0:
      return {"--userspace", "--udid", udid};
    case 1:
    case 3:
      return {"--tunnel", udid};
    default:
      return {"--udid", udid};
  }
}

Words device_tool_set_command(int index, const std::string& udid, double lat, double lng) {
  if (!valid_index(index)) index = 0;
  return join(join(set_words(index), device_tool_tunnel_args(index, udid)),
              {"--", format_double(lat), format_double(lng)});
}

Words device_tool_clear_command(int index, const std::string& udid) {
  const int words = valid_index(index) ? index : 0;
  return join(clear_words(words), device_tool_tunnel_args(index, udid));
}

Words device_tool_play_command(int index, const std::string& udid,
                               const std::filesystem::path& gpx) {
  Words head = uses_plain_tree_for_play(index)
                   ? Words{"developer", "simulate-location", "play"}
                   : Words{"developer", "dvt", "simulate-location", "play"};
  head.push_back(gpx.string());
  return join(head, device_tool_tunnel_args(index, udid));
}

DeviceToolConfig DeviceToolConfig::current() {
  DeviceToolConfig config;
  config.packaged = is_packaged_run();
  if (const char* path = std::getenv(DEVICE_TOOL_ENV)) config.executable = path;
  return config;
}

DeviceToolRun run_device_tool(const Words& args, std::chrono::duration<double> timeout,
                              const DeviceToolConfig& config) {
  const Words argv = tool_argv(config, args);
  ProcessOptions options;
  options.timeout = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  options.new_session = true;  // a time-out kills the tool's children too
  ProcessResult result = run_process(argv, options);
  if (!result.started) throw DeviceToolError("無法啟動 iOS 裝置命令列工具：" + result.start_error);
  if (result.timed_out) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout.count());
    throw DeviceToolTimeout("iOS 裝置命令列工具逾時（" + std::string(seconds) + " 秒）。");
  }
  return {result.exit_code, std::move(result.out), std::move(result.err)};
}

std::unique_ptr<ChildProcess> start_device_tool(const Words& args, const DeviceToolConfig& config,
                                                ToolInput input) {
  const Words argv = tool_argv(config, args);
  ChildProcess::StartOptions options;
  options.stdin_pipe = input == ToolInput::open_pipe;
  options.new_session = true;
  std::string error;
  auto child = ChildProcess::start(argv, options, &error);
  if (!child) throw DeviceToolError("無法啟動 iOS 裝置命令列工具：" + error);
  return child;
}

void _kill_process_tree(ChildProcess& child) {
  child.close_stdin();
  child.terminate(std::chrono::milliseconds(1000));
}

}  // namespace tarvolo
