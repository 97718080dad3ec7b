#pragma once
// The system clipboard through the platform's own commands.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo {

class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_CLIPBOARD_CHARS = 1000000;

struct ClipboardCommands {
  std::vector<std::string> write;  // text on standard input
  std::vector<std::string> read;   // text on standard output
};

// The commands for a platform key; nothing when the platform has none. On
// Linux the session decides: wl-copy/wl-paste under Wayland, xclip under X11,
// each only when installed.
[[nodiscard]] std::optional<ClipboardCommands> clipboard_commands(const std::string& platform);

// Throw ClipboardError with the user-facing message.
void clipboard_write(const std::string& text);
[[nodiscard]] std::string clipboard_read();

}  // namespace tarvolo
