#include "data/system_programs.h"

#include <cstdlib>

#include "common/desktop_runtime.h"

namespace tarvolo {

std::string windows_folder(const std::optional<std::string>& system_root) {
  return system_root && !system_root->empty() ? *system_root : std::string("C:\\Windows");
}

SystemPrograms SystemPrograms::standard(const std::optional<std::string>& system_root) {
  SystemPrograms p;
  p.hdiutil = "/usr/bin/hdiutil";
  p.ditto = "/usr/bin/ditto";
  p.codesign = "/usr/bin/codesign";
  p.spctl = "/usr/sbin/spctl";
  p.open = "/usr/bin/open";
  p.osascript = "/usr/bin/osascript";
  p.powershell =
      windows_folder(system_root) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  p.xdg_open = "/usr/bin/xdg-open";
  return p;
}

SystemPrograms SystemPrograms::in_folder(const std::filesystem::path& folder) {
  SystemPrograms p;
  p.hdiutil = folder / "hdiutil";
  p.ditto = folder / "ditto";
  p.codesign = folder / "codesign";
  p.spctl = folder / "spctl";
  p.open = folder / "open";
  p.osascript = folder / "osascript";
  p.powershell = folder / "powershell.exe";
  p.xdg_open = folder / "xdg-open";
  return p;
}

SystemPrograms current_system_programs() {
  if (!is_packaged_run()) {
    const char* dir = std::getenv("TARVOLO_DEV_SYSTEM_PROGRAMS_DIR");
    if (dir && *dir) return SystemPrograms::in_folder(dir);
  }
  const char* root = std::getenv("SystemRoot");
  return SystemPrograms::standard(root ? std::optional<std::string>(root) : std::nullopt);
}

}  // namespace tarvolo
