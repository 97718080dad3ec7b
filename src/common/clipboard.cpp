#include "common/clipboard.h"

#include <cstdlib>

#include "common/desktop_runtime.h"
#include "common/process.h"

namespace tarvolo {
namespace {

constexpr const char* UNSUPPORTED = "目前桌面平台不支援系統剪貼簿。";
constexpr auto TIMEOUT = std::chrono::seconds(5);

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::size_t count_chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<ClipboardCommands> clipboard_commands(const std::string& platform) {
  if (platform == "darwin") return ClipboardCommands{{"pbcopy"}, {"pbpaste"}};
  if (platform == "win32")
    return ClipboardCommands{
        {"clip"},
        {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", "Get-Clipboard -Raw"}};
  if (platform == "linux") {
    if (env_set("WAYLAND_DISPLAY") && !find_executable("wl-copy").empty() &&
        !find_executable("wl-paste").empty())
      return ClipboardCommands{{"wl-copy"}, {"wl-paste", "--no-newline"}};
    if (env_set("DISPLAY") && !find_executable("xclip").empty())
      return ClipboardCommands{{"xclip", "-selection", "clipboard", "-in"},
                               {"xclip", "-selection", "clipboard", "-out"}};
  }
  return std::nullopt;
}

void clipboard_write(const std::string& text) {
  auto commands = clipboard_commands(platform_key());
  if (!commands) throw ClipboardError(UNSUPPORTED);
  ProcessOptions options;
  options.timeout = TIMEOUT;
  options.input = text;
  // The X11 and Wayland tools leave a child behind to serve the selection; it
  // must not hold our output pipes open.
  options.output = ProcessOutput::discard;
  if (!run_process(commands->write, options).ok())
    throw ClipboardError("無法寫入系統剪貼簿，請確認桌面工作階段可用。");
}

std::string clipboard_read() {
  auto commands = clipboard_commands(platform_key());
  if (!commands) throw ClipboardError(UNSUPPORTED);
  ProcessOptions options;
  options.timeout = TIMEOUT;
  options.max_output_bytes = MAX_CLIPBOARD_CHARS * 4 + 4;
  ProcessResult r = run_process(commands->read, options);
  if (!r.ok()) throw ClipboardError("無法讀取系統剪貼簿，請確認桌面工作階段可用。");
  if (count_chars(r.out) > MAX_CLIPBOARD_CHARS)
    throw ClipboardError("剪貼簿內容超過 1 MB，請縮短後再試。");
  return r.out;
}

}  // namespace tarvolo
