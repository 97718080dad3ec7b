#include "engine/android/platform_tools_download.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <thread>

#include "engine/android/adb_tools.h"
#include "test_support.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Request path the loopback server answers; it matches the path part of the URL built for platform
// linux, as the first test's expected console line shows.
constexpr const char* ZIP_PATH = "/android/repository/platform-tools-latest-linux.zip";
// Shell script stored as the archived adb, so the last step of the first test can run it and see
// its own echo instead of any other adb.
const std::string ADB_SCRIPT = "#!/bin/sh\necho downloaded-adb \"$@\"\n";

struct Member {
  std::string name;
  std::string content;
  // 0100644 is a regular file with rw-r--r--; the cases below use 040755 for a directory, 0100755
  // for an executable file and 0120777 for a symbolic link.
  std::uint32_t unix_mode = 0100644;  // file type and permission bits
};

// Builds a ZIP archive in memory with libzip.
std::string make_zip(const std::vector<Member>& members) {
  // libzip writes through a file, so the archive is built in a temp dir and read back as a string;
  // the dir is removed when temp goes out of scope.
  TempDir temp;
  const fs::path path = temp.path() / "a.zip";
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const Member& m : members) {
    zip_int64_t index;
    // A trailing slash makes a directory entry; its content is ignored.
    if (!m.name.empty() && m.name.back() == '/') {
      index = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The buffer is only read when zip_close writes the archive, so m.content must still be
      // alive then; members is held by reference for the whole call, which keeps it so.
      zip_source_t* src = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
      index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << m.name;
    // The Unix mode goes in the high 16 bits of the external attributes, e.g. 0100755 << 16, which
    // is how symlink and directory entries are marked for the extractor.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     m.unix_mode << 16);
  }
  // zip_close writes the archive and frees za; a non-zero result means the file on disk is
  // incomplete.
  EXPECT_EQ(zip_close(za), 0);
  return test::read_text(path);
}

// Well-formed archive with a directory entry, executable adb and fastboot, and a library under
// lib64; fastboot is stored 0100755 yet the first test expects no execute bit on it after install.
std::string good_zip() {
  return make_zip({{"platform-tools/", "", 040755},
                   {"platform-tools/adb", ADB_SCRIPT, 0100755},
                   {"platform-tools/fastboot", "fastboot", 0100755},
                   {"platform-tools/lib64/libc++.so", "lib", 0100644}});
}

// Serves archives over plain HTTP on 127.0.0.1.
class LoopbackServer {
 public:
  // The port is bound before the thread starts, so port() is valid as soon as the constructor
  // returns.
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, so the join below finishes instead of blocking forever.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Hands out a prepared response without any network.
class ScriptedTransport : public HttpGetTransport {
 public:
  // Defaults to the production address, so the scheme and host checks pass unless a test overrides
  // it.
  std::string final_url =
      "https://dl.google.com/android/repository/platform-tools-latest-linux.zip";
  // Reported as the Content-Length the handler sees; nullopt means the response has none.
  std::optional<std::string> content_length;
  std::string body;
  // The body is handed over in slices of at most this many bytes; the last slice is shorter.
  std::size_t piece = 7000;
  std::string requested_url;

  // Records the URL, reports the final URL and length, then streams the body, stopping as soon as
  // the handler returns false.
  void get(const std::string& url, const std::vector<std::pair<std::string, std::string>>&,
           std::chrono::seconds, HttpStreamHandler& handler) override {
    requested_url = url;
    // An empty body still gets on_response, but on_body is never called.
    if (!handler.on_response(final_url, content_length)) return;
    for (std::size_t at = 0; at < body.size(); at += piece)
      if (!handler.on_body(std::string_view(body).substr(at, piece))) return;
  }
};

// The user-data tools folder lives in a temp dir; no adb anywhere else.
struct DownloadFixture {
  // Declared first so the paths below can be built from it.
  TempDir temp;
  fs::path tools = temp.path() / "data" / "tools";
  fs::path adb = tools / "platform-tools" / "adb";

  // Only the temp user and resource tools folders are searched and PATH lookup is off, so an adb
  // installed on the host cannot satisfy the lookup.
  DownloadFixture() {
    AdbSearchPlaces places;
    places.user_tools_dir = tools;
    places.resource_tools_dir = temp.path() / "resource-tools";
    places.search_path = false;
    set_adb_search_places(places);
  }
  // Clears both global overrides so later tests start from the defaults.
  ~DownloadFixture() {
    set_adb_search_places(std::nullopt);
    set_platform_tools_download_settings(std::nullopt);
  }

  // Installs settings that use a new ScriptedTransport for platform linux and returns it, so the
  // test can set final_url or content_length before download() runs; each call replaces the
  // previous settings.
  std::shared_ptr<ScriptedTransport> scripted(std::string body,
                                              PlatformToolsDownloadSettings settings = {}) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->body = std::move(body);
    settings.transport = transport;
    settings.platform = "linux";
    set_platform_tools_download_settings(settings);
    return transport;
  }

  // Runs the download, returning whether it worked and what it printed.
  std::pair<bool, std::string> download() const {
    // The download reports through stdout, so output is captured around the call and returned with
    // the result.
    testing::internal::CaptureStdout();
    bool ok = download_platform_tools();
    return {ok, testing::internal::GetCapturedStdout()};
  }

  // Every entry under the data folder, relative to it.
  [[nodiscard]] std::vector<std::string> tree() const {
    // Walks all of temp, not only data, so an entry escaping the tools folder would also show up;
    // sorting keeps comparisons independent of directory order.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp.path()))
      out.push_back(fs::relative(e.path(), temp.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// With no adb found, _ensure_adb downloads from the loopback server, installs, and returns the
// installed adb path.
TEST(PlatformToolsDownload, EnsureAdbDownloadsOverLoopbackAndInstallsOnlyAdbExecutable) {
  DownloadFixture f;
  LoopbackServer http;
  const std::string archive = good_zip();
  std::string user_agent;
  // Records the User-Agent so the test can check the header the download sends.
  http.server().Get(ZIP_PATH, [&](const httplib::Request& req, httplib::Response& res) {
    user_agent = req.get_header_value("User-Agent");
    res.set_content(archive, "application/zip");
  });
  PlatformToolsDownloadSettings settings;
  settings.host = "127.0.0.1";
  settings.loopback_http = true;
  settings.loopback_port = http.port();
  settings.platform = "linux";
  set_platform_tools_download_settings(settings);

  testing::internal::CaptureStdout();
  const fs::path found = _ensure_adb();
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(found, f.adb);
  EXPECT_EQ(user_agent, "Tarvolo-Desktop");
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + ZIP_PATH;
  EXPECT_EQ(console,
            "  ⚠️  ADB 未找到，嘗試自動下載...\n"
            "  📥 下載 Platform Tools...\n"
            "     " +
                url +
                "\n"
                "  📦 解壓縮中...\n"
                "  ✅ Platform Tools 已安裝到 " +
                f.tools.string() +
                "/platform-tools/\n"
                "  ✅ ADB (自帶): " +
                f.adb.string() + "\n");
  // Scratch files are gone; only adb was made executable.
  EXPECT_EQ(f.tree(),
            (std::vector<std::string>{
                "data", "data/tools", "data/tools/platform-tools", "data/tools/platform-tools/adb",
                "data/tools/platform-tools/fastboot", "data/tools/platform-tools/lib64",
                "data/tools/platform-tools/lib64/libc++.so"}));
  struct stat st {};
  ASSERT_EQ(::stat(f.adb.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((f.tools / "platform-tools" / "fastboot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(test::read_text(f.adb), ADB_SCRIPT);

  // The downloaded tool is the one that runs.
  AdbRunResult r = run_adb({"devices"});
  // run_adb searches the fixture's places, so the echoed argument proves the installed script is
  // the one that ran.
  EXPECT_EQ(r.out, "downloaded-adb devices\n");
}

TEST(PlatformToolsDownload, RedirectToAnotherHostIsRefused) {
  DownloadFixture f;
  LoopbackServer http;
  http.server().Get(ZIP_PATH, [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(http.port()) + "/elsewhere.zip");
  });
  http.server().Get("/elsewhere.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(good_zip(), "application/zip");
  });
  PlatformToolsDownloadSettings settings;
  settings.host = "127.0.0.1";
  settings.loopback_http = true;
  settings.loopback_port = http.port();
  set_platform_tools_download_settings(settings);

  auto [ok, console] = f.download();
  EXPECT_FALSE(ok);
  EXPECT_NE(console.find("  ❌ 下載失敗: Platform Tools 下載被重新導向到未授權的來源。\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(f.tree(), (std::vector<std::string>{"data", "data/tools"}));
}

TEST(PlatformToolsDownload, HttpErrorStatusFailsCleanly) {
  DownloadFixture f;
  // The status code must appear in the failure message, and no files may be left.
  LoopbackServer http;  // no route: 404
  PlatformToolsDownloadSettings settings;
  settings.host = "127.0.0.1";
  settings.loopback_http = true;
  settings.loopback_port = http.port();
  set_platform_tools_download_settings(settings);
  auto [ok, console] = f.download();
  EXPECT_FALSE(ok);
  EXPECT_NE(console.find("  ❌ 下載失敗: HTTP 404\n"), std::string::npos) << console;
  EXPECT_EQ(f.tree(), (std::vector<std::string>{"data", "data/tools"}));
}

// win32 maps to windows in the file name; loopback_http alone still yields the HTTPS production
// URL while the host is the default.
TEST(PlatformToolsDownload, ProductionAddressIsHttpsOnly) {
  PlatformToolsDownloadSettings s;
  s.platform = "linux";
  EXPECT_EQ(platform_tools_url(s),
            "https://dl.google.com/android/repository/platform-tools-latest-linux.zip");
  s.platform = "win32";
  EXPECT_EQ(platform_tools_url(s),
            "https://dl.google.com/android/repository/platform-tools-latest-windows.zip");
  s.platform = "darwin";
  EXPECT_EQ(platform_tools_url(s),
            "https://dl.google.com/android/repository/platform-tools-latest-darwin.zip");
  // Plain HTTP is honoured for loopback hosts only.
  s.loopback_http = true;
  s.loopback_port = 8000;
  EXPECT_EQ(platform_tools_url(s),
            "https://dl.google.com/android/repository/platform-tools-latest-darwin.zip");
  // ::1 is a loopback host, so plain HTTP on the given port is used and the IPv6 address is
  // bracketed.
  s.host = "::1";
  EXPECT_EQ(platform_tools_url(s),
            "http://[::1]:8000/android/repository/platform-tools-latest-darwin.zip");

  // A final address on plain HTTP (or on another host) is refused in production.
  DownloadFixture f;
  // Plain http and a look-alike suffix host are refused, while the upper-case host with an
  // explicit :443 counts as the same host, so host comparison ignores case and the default HTTPS
  // port.
  for (const std::string final_url :
       {"http://dl.google.com/android/repository/platform-tools-latest-linux.zip",
        "https://dl.google.com.evil.example/x.zip", "https://DL.google.com:443/x.zip"}) {
    auto transport = f.scripted(good_zip());
    transport->final_url = final_url;
    auto [ok, console] = f.download();
    // Only the upper-case variant contains this text, so it alone is expected to succeed.
    const bool same_host = final_url.find("DL.google.com") != std::string::npos;
    EXPECT_EQ(ok, same_host) << final_url << console;
    if (!same_host) {
      EXPECT_NE(console.find("重新導向到未授權的來源"), std::string::npos) << console;
    }
    // Each case must start without a tools folder, so leftovers from one case cannot affect the
    // next.
    fs::remove_all(f.tools);
  }
}

TEST(PlatformToolsDownload, SizeLimitsOfTheDownload) {
  DownloadFixture f;
  const std::string archive = good_zip();
  // content_length is what the transport reports and limit becomes max_download_bytes; the
  // expected text names 256 MiB even when the limit is much smaller.
  struct Case {
    std::optional<std::string> content_length;
    std::uint64_t limit;
    bool ok;
    std::string message;
  };
  // "abc" and "-1" are malformed; size+1 against a limit of size is too big from the header alone;
  // a 23-digit length that overflows 64 bits counts as too big, not malformed.
  const std::vector<Case> cases = {
      {"abc", 1 << 20, false, "Platform Tools 下載回應的檔案大小格式無效。"},
      {"-1", 1 << 20, false, "Platform Tools 下載回應的檔案大小格式無效。"},
      {std::to_string(archive.size() + 1), archive.size(), false,
       "Platform Tools 下載檔超過 256 MiB 安全上限。"},
      {"99999999999999999999999", archive.size(), false,
       "Platform Tools 下載檔超過 256 MiB 安全上限。"},
      // No usable length: the count of bytes read decides; exactly the limit is fine.
      {std::nullopt, archive.size(), true, ""},
      {"", archive.size(), true, ""},
      {std::nullopt, archive.size() - 1, false, "Platform Tools 下載檔超過 256 MiB 安全上限。"},
      {std::to_string(archive.size()), archive.size(), true, ""},
  };
  for (const Case& c : cases) {
    PlatformToolsDownloadSettings settings;
    settings.max_download_bytes = c.limit;
    auto transport = f.scripted(archive, settings);
    transport->content_length = c.content_length;
    auto [ok, console] = f.download();
    const std::string label = c.content_length.value_or("<none>") + " / " + std::to_string(c.limit);
    EXPECT_EQ(ok, c.ok) << label << "\n" << console;
    if (!c.ok) {
      EXPECT_NE(console.find("  ❌ 下載失敗: " + c.message + "\n"), std::string::npos)
          << label << console;
      // A failed download must leave neither an archive nor a platform-tools folder.
      EXPECT_EQ(f.tree(), (std::vector<std::string>{"data", "data/tools"})) << label;
    } else {
      EXPECT_TRUE(fs::is_regular_file(f.adb)) << label;
      // Neither the archive nor its .part file may remain after a successful install.
      EXPECT_FALSE(fs::exists(f.tools / "platform-tools.zip"));
      EXPECT_FALSE(fs::exists(f.tools / "platform-tools.zip.part"));
    }
    fs::remove_all(f.tools);
  }
  // 268435456 is 256 MiB and 1073741824 is 1 GiB, the sizes named in the error texts.
  EXPECT_EQ(PLATFORM_TOOLS_MAX_DOWNLOAD_BYTES, 268435456u);
  EXPECT_EQ(PlatformToolsDownloadSettings{}.max_download_bytes, 268435456u);
  EXPECT_EQ(PlatformToolsDownloadSettings{}.max_extracted_bytes, 1073741824u);
}

// An empty body, a body that is not a ZIP and a valid ZIP without platform-tools/adb each fail
// with their own message; the last case needs only a prefix match, as does the second.
TEST(PlatformToolsDownload, EmptyOrBrokenBodies) {
  DownloadFixture f;
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "Platform Tools 下載內容為空。"},
           {"<html>not a zip</html>", "無法開啟 Platform Tools 壓縮檔"},
           {make_zip({{"platform-tools/fastboot", "x"}}),
            "Platform Tools 壓縮檔缺少預期的 ADB 執行檔。"}}) {
    f.scripted(body);
    auto [ok, console] = f.download();
    EXPECT_FALSE(ok);
    EXPECT_NE(console.find("  ❌ 下載失敗: " + message), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(f.tools / "platform-tools.zip"));
    EXPECT_FALSE(fs::exists(f.tools / "platform-tools.zip.part"));
  }
}

// Each hostile member is paired with a harmless adb member: a symlink, a path climbing out
// directly or after a prefix, an absolute path, and more unpacked bytes than max_extracted_bytes.
TEST(PlatformToolsDownload, HostileArchivesChangeNothing) {
  DownloadFixture f;
  const std::string link_target = (f.temp.path() / "outside").string();
  PlatformToolsDownloadSettings small;
  // A 5000-byte member exceeds this 4096-byte limit, yet the message still names 1 GiB.
  small.max_extracted_bytes = 4096;
  struct Case {
    std::string label;
    std::vector<Member> members;
    std::string message;
    PlatformToolsDownloadSettings settings;
  };
  // link_target lies inside temp, so an escape through the symlink or absolute case would show up
  // as outside in tree() instead of touching the real file system.
  const std::vector<Case> cases = {
      {"symlink",
       {{"platform-tools/adb", ADB_SCRIPT, 0100755}, {"platform-tools/evil", link_target, 0120777}},
       "Platform Tools 壓縮檔包含不允許的符號連結：platform-tools/evil",
       {}},
      {"climbs out",
       {{"platform-tools/adb", ADB_SCRIPT, 0100755}, {"../outside", "x"}},
       "Platform Tools 壓縮檔包含不安全路徑：../outside",
       {}},
      {"climbs out later",
       {{"platform-tools/adb", ADB_SCRIPT, 0100755}, {"platform-tools/../../outside", "x"}},
       "Platform Tools 壓縮檔包含不安全路徑：platform-tools/../../outside",
       {}},
      {"absolute",
       {{"platform-tools/adb", ADB_SCRIPT, 0100755}, {link_target, "x"}},
       "Platform Tools 壓縮檔包含不安全路徑：" + link_target,
       {}},
      {"too big unpacked",
       {{"platform-tools/adb", ADB_SCRIPT, 0100755},
        {"platform-tools/zeros", std::string(5000, '\0')}},
       "Platform Tools 解壓縮內容超過 1 GiB 安全上限。",
       small},
  };
  for (const Case& c : cases) {
    f.scripted(make_zip(c.members), c.settings);
    auto [ok, console] = f.download();
    EXPECT_FALSE(ok) << c.label;
    EXPECT_NE(console.find("  ❌ 下載失敗: " + c.message + "\n"), std::string::npos)
        << c.label << "\n"
        << console;
    // Checked before anything is extracted: not even the harmless adb member.
    EXPECT_EQ(f.tree(), (std::vector<std::string>{"data", "data/tools"})) << c.label;
    fs::remove_all(f.tools);
  }
}

// An existing platform-tools link to a folder outside the tools folder must be reported as an
// unsafe path, and nothing may be written into the folder it points to.
TEST(PlatformToolsDownload, LinkedToolsFolderCannotBeUsedToEscape) {
  DownloadFixture f;
  // tools/platform-tools is a link to a folder outside the tools folder.
  const fs::path elsewhere = f.temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(f.tools);
  // Made before the download, so extraction into platform-tools would land in elsewhere if the
  // link were followed.
  fs::create_directory_symlink(elsewhere, f.tools / "platform-tools");
  f.scripted(good_zip());
  auto [ok, console] = f.download();
  EXPECT_FALSE(ok);
  EXPECT_NE(console.find("不安全路徑"), std::string::npos) << console;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace tarvolo
