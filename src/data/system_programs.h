#pragma once
// The system programs the updater and the feedback mail run, by absolute path,
// so that nothing on PATH can stand in for them in the installed application.

#include <filesystem>
#include <optional>
#include <string>

namespace tarvolo {

struct SystemPrograms {
  std::filesystem::path hdiutil, ditto, codesign, spctl, open, osascript, powershell, xdg_open;

  // The platform's own locations. `system_root` is Windows' %SystemRoot%.
  [[nodiscard]] static SystemPrograms standard(const std::optional<std::string>& system_root);
  // Every program under the same name in `folder` (test stand-ins).
  [[nodiscard]] static SystemPrograms in_folder(const std::filesystem::path& folder);
};

// %SystemRoot%, or C:\Windows when it is not set.
[[nodiscard]] std::string windows_folder(const std::optional<std::string>& system_root);

// The table in use: the standard one, or in a development run the folder named
// by TARVOLO_DEV_SYSTEM_PROGRAMS_DIR.
[[nodiscard]] SystemPrograms current_system_programs();

}  // namespace tarvolo
