#pragma once
// Stand-ins for the macOS and Windows programs the updater runs, as small
// shell scripts in a folder, and a fake Tarvolo.app with a binary Info.plist.
// Every call is appended to calls.log; files in the control folder steer them.

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "data/desktop_updater.h"
#include "data/system_programs.h"
#include "test_support.h"

namespace tarvolo::test {

class FakeSystemPrograms {
 public:
  explicit FakeSystemPrograms(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(control());
    const std::string log = "echo \"$(basename \"$0\") $*\" >> '" + calls_log().string() + "'\n";
    const std::string ctl = control().string();
    script("hdiutil",
           log +
               "if [ \"$1\" = attach ]; then\n"
               "  if [ -f '" +
               ctl + "/attach_output' ]; then cat '" + ctl +
               "/attach_output'; exit 0; fi\n"
               "  cat <<PLIST\n"
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<plist version=\"1.0\"><dict><key>system-entities</key><array>\n"
               "<dict><key>content-hint</key><string>GUID_partition_scheme</string></dict>\n"
               "<dict><key>mount-point</key><string>" +
               mount_point().string() +
               "</string></dict>\n"
               "</array></dict></plist>\n"
               "PLIST\n"
               "fi\n");
    script("ditto", log + "cp -R \"$1\" \"$2\"\n");
    // Fails for the bundle named in codesign_fail; -dv prints the signing details.
    script("codesign", log +
                           "for last; do :; done\n"
                           "if [ -f '" +
                           ctl + "/codesign_fail' ] && [ \"$(cat '" + ctl +
                           "/codesign_fail')\" = \"$last\" ]; then\n"
                           "  echo \"$last: invalid signature (code or signature have been "
                           "modified)\" >&2; exit 1\n"
                           "fi\n"
                           "if [ \"$1\" = -dv ]; then\n"
                           "  if [ -f '" +
                           ctl + "/codesign_details' ]; then cat '" + ctl +
                           "/codesign_details' >&2; exit 0; fi\n"
                           "  printf 'Executable=%s\\nIdentifier=%s\\nFormat=app "
                           "bundle\\nTeamIdentifier=%s\\n' \"$last\" '" +
                           std::string(TARVOLO_BUNDLE_ID) + "' '" + TRUSTED_MACOS_TEAM_ID +
                           "' >&2\n"
                           "fi\n");
    script("spctl",
           log + "if [ -f '" + ctl + "/spctl_fail' ]; then echo 'rejected' >&2; exit 3; fi\n");
    script("open", log + "if [ -f '" + ctl + "/open_exit' ]; then exit $(cat '" + ctl +
                       "/open_exit'); fi\n");
    script("xdg-open", log + "if [ -f '" + ctl +
                           "/open_exit' ]; then echo 'no handler' >&2; exit $(cat '" + ctl +
                           "/open_exit'); fi\n");
    script("osascript", log + "printf '%s' \"$2\" > '" + ctl + "/alert'\n");
    // Records its arguments and PSModulePath, answers with powershell_out.
    script("powershell.exe", "printf '%s\\n' \"$@\" > '" + ctl +
                                 "/powershell_args'\n"
                                 "printf '%s' \"$PSModulePath\" > '" +
                                 ctl +
                                 "/powershell_modules'\n"
                                 "cat '" +
                                 ctl +
                                 "/powershell_out' 2>/dev/null\n"
                                 "cat '" +
                                 ctl +
                                 "/powershell_err' >&2 2>/dev/null\n"
                                 "exit $(cat '" +
                                 ctl + "/powershell_exit' 2>/dev/null || echo 0)\n");
    std::filesystem::create_directories(mount_point());
  }

  [[nodiscard]] SystemPrograms programs() const { return SystemPrograms::in_folder(bin()); }
  [[nodiscard]] std::filesystem::path bin() const { return dir_ / "bin"; }
  [[nodiscard]] std::filesystem::path control() const { return dir_ / "control"; }
  [[nodiscard]] std::filesystem::path mount_point() const { return dir_ / "Volumes" / "Tarvolo"; }
  [[nodiscard]] std::filesystem::path calls_log() const { return dir_ / "calls.log"; }
  [[nodiscard]] std::string calls() const { return read_text(calls_log()); }
  void set(const std::string& name, const std::string& content) const {
    write_text(control() / name, content);
  }
  [[nodiscard]] std::string get(const std::string& name) const {
    return read_text(control() / name);
  }

 private:
  void script(const std::string& name, const std::string& body) const {
    const auto path = bin() / name;
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path dir_;
};

// A bundle with Contents/Info.plist in binary form and an executable.
inline void make_fake_app(const std::filesystem::path& bundle, const std::string& version,
                          const std::string& bundle_id = TARVOLO_BUNDLE_ID) {
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(bundle_id.c_str()));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("Tarvolo"));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  write_text(bundle / "Contents" / "Info.plist", std::string(bin, length));
  plist_to_bin_free(bin);
  plist_free(dict);
  write_text(bundle / "Contents" / "MacOS" / "Tarvolo", "#!/bin/sh\nexit 0\n");
  ::chmod((bundle / "Contents" / "MacOS" / "Tarvolo").c_str(), 0755);
}

// CFBundleShortVersionString of a bundle, empty when unreadable.
inline std::string fake_app_version(const std::filesystem::path& bundle) {
  const std::string data = read_text(bundle / "Contents" / "Info.plist");
  plist_t root = nullptr;
  if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  std::string out;
  if (plist_t node = root ? plist_dict_get_item(root, "CFBundleShortVersionString") : nullptr) {
    char* v = nullptr;
    plist_get_string_val(node, &v);
    out = v ? v : "";
    std::free(v);
  }
  if (root) plist_free(root);
  return out;
}

}  // namespace tarvolo::test
