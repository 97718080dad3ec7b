/*
 * Tests the clipboard helpers in two parts: choosing the read and write commands for a platform
 * and desktop session, and a real round trip through a fake xclip shell script. The fixture writes
 * that script into a temporary folder. Each test then uses ScopedEnv to point PATH at that folder
 * and to set or clear DISPLAY and WAYLAND_DISPLAY, which decides the Linux command. The script
 * keeps the clipboard in clip.txt, so a test can also write that file directly to check read
 * limits.
 */
#include "common/clipboard.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarvolo {
namespace {

// A fake xclip: "-in" stores stdin in a file, "-out" prints it back.
class ClipboardTest : public ::testing::Test {
 protected:
  // The script branches on its third argument, so the Linux command the clipboard code builds must
  // put -in or -out in that place. The -in branch leaves a backgrounded `sleep 3` behind, and the
  // -out branch exits 1 while nothing is stored.
  void SetUp() override {
    store_ = dir_.path() / "clip.txt";
    const auto tool = dir_.path() / "xclip";
    test::write_text(tool,
                     "#!/bin/sh\n"
                     "case \"$3\" in\n"
                     "  -in) cat > '" +
                         store_.string() +
                         "'; (sleep 3 &) ;;\n"
                         "  -out) [ -f '" +
                         store_.string() + "' ] || exit 1; cat '" + store_.string() +
                         "' ;;\n"
                         "esac\n");
    // Without the execute bits, the PATH lookup and the exec of the script would both fail.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  test::TempDir dir_;
  std::filesystem::path store_;
};

// darwin and win32 give fixed commands. On linux the answer depends on the session variables and
// on xclip being found on a PATH that holds only the temporary folder. With neither DISPLAY nor
// WAYLAND_DISPLAY set there is no command, and freebsd gets none even with DISPLAY set.
TEST_F(ClipboardTest, PlatformCommands) {
  EXPECT_EQ(clipboard_commands("darwin")->write, std::vector<std::string>{"pbcopy"});
  EXPECT_EQ(clipboard_commands("win32")->read,
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                      "Get-Clipboard -Raw"}));
  test::ScopedEnv path("PATH", dir_.path().string());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_FALSE(clipboard_commands("linux").has_value());
  }
  test::ScopedEnv display("DISPLAY", ":0");
  EXPECT_EQ(clipboard_commands("linux")->read[0], "xclip");
  EXPECT_FALSE(clipboard_commands("freebsd").has_value());
}

TEST_F(ClipboardTest, RoundTripThroughTheTool) {
  // /usr/bin and /bin stay on PATH so the script's own sh, cat and sleep still resolve.
  test::ScopedEnv path("PATH", dir_.path().string() + ":/usr/bin:/bin");
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv display("DISPLAY", ":0");
  // No clip.txt exists yet, so the -out branch exits 1 and the read turns that into a
  // ClipboardError.
  EXPECT_THROW((void)clipboard_read(), ClipboardError);  // nothing stored: the tool fails
  const auto start = std::chrono::steady_clock::now();
  clipboard_write("台北\n25.033000, 121.565400");  // the tool's lingering child must not hold us
  // The three-second bound matches the script's backgrounded sleep, so a write that waited on that
  // leftover child would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(clipboard_read(), "台北\n25.033000, 121.565400");

  // One ASCII character over MAX_CLIPBOARD_CHARS is refused with the fixed message below.
  test::write_text(store_, std::string(MAX_CLIPBOARD_CHARS + 1, 'x'));
  try {
    (void)clipboard_read();
    FAIL();
  } catch (const ClipboardError& e) {
    EXPECT_STREQ(e.what(), "剪貼簿內容超過 1 MB，請縮短後再試。");
  }
  std::string cjk;
  // The limit counts characters, not bytes: MAX_CLIPBOARD_CHARS copies of a three-byte UTF-8
  // character make three times as many bytes and are still read whole.
  for (std::size_t i = 0; i < MAX_CLIPBOARD_CHARS; ++i) cjk += "台";
  test::write_text(store_, cjk);
  EXPECT_EQ(clipboard_read().size(), cjk.size());  // a million characters, three bytes each, fits
}

// On this Linux host, clearing both session variables leaves no clipboard command, so a write
// throws the unsupported-desktop message.
TEST_F(ClipboardTest, UnsupportedSession) {
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv display("DISPLAY", std::nullopt);
  try {
    clipboard_write("x");
    FAIL();
  } catch (const ClipboardError& e) {
    EXPECT_STREQ(e.what(), "目前桌面平台不支援系統剪貼簿。");
  }
}

}  // namespace
}  // namespace tarvolo
