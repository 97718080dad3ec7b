/*
 * Tests the desktop runtime helpers: parsing an iOS version string and the connection strategy
 * chosen from it, the per-platform user data folder, creating the data folders, and the status
 * report. Creating the folders also deletes stale temporaries of atomic writes. The folder tests
 * point XDG_DATA_HOME at a temporary folder through ScopedEnv, and ensure_user_directories and
 * get_user_data_dir then use that root. The status test expects the Linux host these tests run on.
 */
#include "common/desktop_runtime.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarvolo {
namespace {

TEST(IosVersion, ParseAndStrategy) {
  struct Case {
    std::optional<std::string> text;
    IosVersion parsed;
    const char* strategy;
  };
  // Versions 17.4 and later use userspace, 17.0 to 17.3 use privileged_tunnel, and anything below
  // 17, including text that parses to zeros, is unsupported. A field with no digits reads 0 and a
  // fourth field is dropped; "17.0b2" reads as 17.2.0.
  const Case cases[] = {
      {"17.4.1", {17, 4, 1}, "userspace"},       {"17.4", {17, 4, 0}, "userspace"},
      {"18.0", {18, 0, 0}, "userspace"},         {"17.3.1", {17, 3, 1}, "privileged_tunnel"},
      {"17", {17, 0, 0}, "privileged_tunnel"},   {"16.7", {16, 7, 0}, "unsupported"},
      {"Unknown", {0, 0, 0}, "unsupported"},     {"", {0, 0, 0}, "unsupported"},
      {std::nullopt, {0, 0, 0}, "unsupported"},  {"17.0b2", {17, 2, 0}, "privileged_tunnel"},
      {"Android 13", {13, 0, 0}, "unsupported"}, {"1.2.3.4", {1, 2, 3}, "unsupported"},
      {"..5", {0, 0, 5}, "unsupported"},         {"17.x.9", {17, 0, 9}, "privileged_tunnel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ios_version(c.text), c.parsed) << c.text.value_or("<none>");
    EXPECT_EQ(ios_connection_strategy(c.text), c.strategy) << c.text.value_or("<none>");
  }
}

TEST(UserDataDir, PlatformRules) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    UserDirInputs in;
    std::filesystem::path expected;
  };
  // On win32 an empty first folder falls through to the second, and with neither set the folder
  // goes under home. On linux an unset or empty XDG folder falls back to ~/.local/share, and other
  // platforms such as freebsd follow the linux rule.
  const Case cases[] = {
      {{"darwin", {}, {}, {}, home}, "/home/u/Library/Application Support/Tarvolo"},
      {{"win32", "C:/L", "C:/R", {}, home}, "C:/L/Tarvolo"},
      {{"win32", "", "C:/R", {}, home}, "C:/R/Tarvolo"},
      {{"win32", std::nullopt, std::nullopt, {}, home}, "/home/u/AppData/Local/Tarvolo"},
      {{"linux", {}, {}, std::nullopt, home}, "/home/u/.local/share/tarvolo"},
      {{"linux", {}, {}, "", home}, "/home/u/.local/share/tarvolo"},
      {{"linux", {}, {}, "/xdg", home}, "/xdg/tarvolo"},
      {{"freebsd", {}, {}, "/xdg", home}, "/xdg/tarvolo"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_data_dir_for(c.in), c.expected) << c.in.platform;
}

TEST(UserDirectories, StartUpRemovesStaleTemporariesOfAtomicWrites) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
  const fs::path root = dir.path() / "tarvolo";
  fs::create_directories(root / "gpx");
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct File {
    fs::path path;
    bool stale;    // written five minutes ago
    bool removed;  // expected
  };
  // Only hidden names of the form ".<name>.<32 lowercase hex>.tmp" that are old enough are
  // removed, in the root and in gpx. Thirty-one digits, upper-case hex, no leading dot or a bare
  // ".tmp" are all kept.
  const File files[] = {
      {root / (".history.json." + hex + ".tmp"), true, true},
      {root / "gpx" / (".current_walk.gpx." + hex + ".tmp"), true, true},
      {root / (".favorites.json." + hex + ".tmp"), false, false},  // a write may be under way
      {root / (".history.json." + hex.substr(1) + ".tmp"), true, false},
      {root / (".history.json.0123456789ABCDEF0123456789ABCDEF.tmp"), true, false},
      {root / ("history.json." + hex + ".tmp"), true, false},
      {root / "history.json", true, false},
      {root / ".tmp", true, false},
  };
  for (const auto& f : files) {
    test::write_text(f.path, "{}");
    // Backdating the file by five minutes is what makes it stale; files written just now are left
    // in place.
    if (f.stale) fs::last_write_time(f.path, old);
  }
  ensure_user_directories();
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path.filename();
}

TEST(UserDirectories, CreatedInOrderAndFailureNamesFolder) {
  test::TempDir dir;
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    ensure_user_directories();
    ensure_user_directories();  // existing folders are fine
    const auto root = dir.path() / "tarvolo";
    // get_user_data_dir follows the same XDG_DATA_HOME root that ensure_user_directories created.
    EXPECT_EQ(get_user_data_dir(), root);
    for (const char* sub : {"gpx", "logs", "runtime-data/versions", "updates"})
      EXPECT_TRUE(std::filesystem::is_directory(root / sub)) << sub;
  }
  {
    // A file where the "logs" folder belongs stops the creation there.
    const auto base = dir.path() / "blocked";
    std::filesystem::create_directories(base / "tarvolo" / "gpx");
    test::write_text(base / "tarvolo" / "logs", "x");
    test::ScopedEnv xdg("XDG_DATA_HOME", base.string());
    try {
      ensure_user_directories();
      FAIL() << "expected an error";
    } catch (const DesktopRuntimeError& e) {
      // The error message carries the full path of the folder that could not be created.
      EXPECT_EQ(std::string(e.what()), "無法建立 Tarvolo 資料目錄：" +
                                           (base / "tarvolo" / "logs").string() +
                                           "。請檢查資料夾權限。");
    }
    // runtime-data is missing because logs comes before it in creation order and creation stops at
    // the first failure.
    EXPECT_FALSE(std::filesystem::exists(base / "tarvolo" / "runtime-data"));
  }
}

TEST(DesktopStatus, TruthfulOnThisMachine) {
  const auto status = get_desktop_status();
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["platform_name"], "Linux");
  EXPECT_FALSE(status["architecture"].get<std::string>().empty());
  // Linux is reported as not a supported platform, while the platform fields still describe it
  // truthfully.
  EXPECT_EQ(status["supported_platform"], false);
  // Our own iOS transport, named with what it is built on, and its userspace tunnel.
  ASSERT_TRUE(status["device_services_version"].is_string());
  const std::string services = status["device_services_version"];
  // rfind with position 0 tests that the version string starts with the prefix.
  EXPECT_EQ(services.rfind("Tarvolo iOS transport ", 0), 0u) << services;
  EXPECT_NE(services.find("libimobiledevice 1."), std::string::npos) << services;
  EXPECT_NE(services.find("lwIP 2."), std::string::npos) << services;
  EXPECT_EQ(status["userspace_ios_tunnel"], true);
  // get_resource_dir must point at a folder that has a templates subfolder.
  EXPECT_TRUE(std::filesystem::is_directory(get_resource_dir() / "templates"));
}

}  // namespace
}  // namespace tarvolo
