/*
 * Tests loading and mounting of the developer disk image against local fakes. A user folder, a
 * cache directory and an HTTPS download server with pinned SHA-256 digests supply the image, trust
 * cache and build manifest, and a fake iPhone mounter receives them. FakeMakerServices serves the
 * files and a signing endpoint, and its counters and changeable answers let each test force
 * success or failure. MountFixture wires a MountRequest to the fake phone and records its progress
 * lines. Error texts are checked by substring, so each failure path must keep its wording, and
 * every mount failure must carry the retry hint.
 */
#include "engine/ios/developer_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/http_client.h"
#include "engine/ios/image_mounter.h"
#include "engine/ios/ios_fixtures.h"
#include "engine/ios/native_location_services.h"
#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/tcp_stream.h"
#include "fakes/fake_iphone.h"
#include "fakes/https_server.h"
#include "test_support.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 300 KiB plus 3 bytes, so its length is not a multiple of 1024; uploads and downloads are
// compared against it byte for byte.
const std::string IMAGE(300 * 1024 + 3, '\x37');
const std::string TRUST_CACHE = "trust cache bytes";

// Reads the fixture again on every call and throws instead of returning an empty manifest, so a
// missing fixture fails the test at once.
std::string manifest_bytes() {
  auto bytes = test::read_ios_fixture("image/BuildManifest.plist");
  if (!bytes) throw std::runtime_error("fixture missing");
  return *bytes;
}

// Lays out a folder with the file names load_developer_image looks for; with_manifest false leaves
// the manifest out.
void write_image_folder(const fs::path& folder, bool with_manifest = true) {
  fs::create_directories(folder);
  test::write_text(folder / DEVELOPER_IMAGE_FILE, IMAGE);
  test::write_text(folder / DEVELOPER_TRUST_CACHE_FILE, TRUST_CACHE);
  if (with_manifest) test::write_text(folder / DEVELOPER_MANIFEST_FILE, manifest_bytes());
}

// A local HTTPS server that serves the three files and answers signing
// requests with a fixed ticket, counting both.
struct FakeMakerServices {
  // Both routes are registered before start(), so no request reaches the server before its handler
  // exists.
  FakeMakerServices() {
    server.server().Get(
        R"(/ddi/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
          // Counted before the name is checked, so a request answered with 404 counts too; the
          // tests' totals of 3 and 6 assume one request per file.
          ++downloads;
          const std::string name = request.matches[1];
          if (name == DEVELOPER_IMAGE_FILE)
            response.set_content(IMAGE, "application/octet-stream");
          else if (name == DEVELOPER_TRUST_CACHE_FILE)
            response.set_content(get(served_trust_cache), "application/octet-stream");
          else if (name == DEVELOPER_MANIFEST_FILE)
            response.set_content(manifest_bytes(), "application/xml");
          else
            response.status = 404;
        });
    server.server().Post("/TSS/controller",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           ++signings;
                           set(last_request, request.body);
                           response.set_content(get(signing_answer), "text/plain");
                         });
    server.start();
  }
  // Pins each digest to the bytes served by default, so changing served_trust_cache afterwards
  // makes that one file fail its check.
  DeveloperImageDownload download() const {
    DeveloperImageDownload d;
    d.base_url = server.url("/ddi/");
    // Only the loopback address is trusted; DownloadFailures swaps in another name to show that an
    // untrusted host is reported like having no network.
    d.trusted_hosts = {"127.0.0.1"};
    d.image_sha256 = sha256_hex(IMAGE);
    d.trust_cache_sha256 = sha256_hex(TRUST_CACHE);
    d.manifest_sha256 = sha256_hex(manifest_bytes());
    d.timeout = 5s;
    return d;
  }
  // The handlers run on the server's threads.
  std::string get(const std::string& field) {
    std::lock_guard lock(mutex);
    return field;
  }
  void set(std::string& field, const std::string& value) {
    std::lock_guard lock(mutex);
    field = value;
  }
  // The query string is not part of the registered route, so the POST still reaches the
  // /TSS/controller handler.
  SigningService signing() const {
    return {server.url("/TSS/controller?action=2"), {"127.0.0.1"}, 5s};
  }

  test::HttpsServer server;
  std::atomic<int> downloads{0};
  std::atomic<int> signings{0};
  // Changed per test through set() to make the digest check fail.
  std::string served_trust_cache = TRUST_CACHE;
  // The ticket inside is the one MountFixture sets as accepted_ticket, so the default signing
  // answer yields a ticket the fake phone mounts.
  std::string signing_answer =
      "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>ApImg4Ticket</key><data>SU00TS10aWNrZXQ=</data></dict></plist>";  // "IM4M-ticket"
  std::mutex mutex;
  std::string last_request;
};

// Uses the test authority's CA certificate, so connections to the local HTTPS fakes verify against
// it.
std::shared_ptr<HttpClient> test_client() {
  return make_http_client(test::test_authority().ca_cert);
}

// Returns the DeveloperImageError text, or an empty string when the call succeeds; any other
// exception passes through, and on an empty string find() gives npos, so the expectation fails.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const DeveloperImageError& error) {
    return error.what();
  }
  return "";
}

TEST(DeveloperImage, FilesFromTheFolderTheCacheOrTheDownload) {
  test::TempDir dir;
  FakeMakerServices maker;
  DeveloperImageSource source;
  source.http = test_client();
  source.cache_dir = dir.path() / "cache";

  // The user's folder comes first.
  source.folder = dir.path() / "mine";
  write_image_folder(source.folder);
  // The folder is set, so the files come from it and no download is configured or made.
  DeveloperImageFiles files = load_developer_image(source);
  EXPECT_EQ(files.image, IMAGE);
  EXPECT_EQ(files.trust_cache, TRUST_CACHE);
  EXPECT_NE(plist_dict_get_item(files.build_manifest.get(), "BuildIdentities"), nullptr);

  // A folder that lacks one file is named with what it lacks.
  fs::remove(source.folder / DEVELOPER_MANIFEST_FILE);
  EXPECT_NE(error_of([&] { (void)load_developer_image(source); }).find("缺少 BuildManifest.plist"),
            std::string::npos);
  // A manifest file that exists but does not parse gives a different message from one that is
  // missing.
  test::write_text(source.folder / DEVELOPER_MANIFEST_FILE, "not a plist");
  EXPECT_NE(error_of([&] {
              (void)load_developer_image(source);
            }).find("不是可讀取的 BuildManifest.plist"),
            std::string::npos);

  // No files and no download configured.
  source.folder.clear();
  const std::string none = error_of([&] { (void)load_developer_image(source); });
  EXPECT_NE(none.find("找不到 iPhone 開發者磁碟映像檔，這個版本也沒有設定下載來源"),
            std::string::npos)
      << none;
  // The message must not point the user to Xcode.
  EXPECT_EQ(none.find("Xcode"), std::string::npos);

  // Downloaded, checked, cached; the next load reads the cache.
  source.download = maker.download();
  files = load_developer_image(source);
  EXPECT_EQ(files.image, IMAGE);
  // One request per file: image, trust cache and manifest make 3.
  EXPECT_EQ(maker.downloads.load(), 3);
  EXPECT_EQ(test::read_text(source.cache_dir / DEVELOPER_TRUST_CACHE_FILE), TRUST_CACHE);
  (void)load_developer_image(source);
  EXPECT_EQ(maker.downloads.load(), 3);

  // A cache that no longer matches the pins is downloaded again.
  test::write_text(source.cache_dir / DEVELOPER_IMAGE_FILE, "tampered");
  (void)load_developer_image(source);
  // Only the image was tampered with, yet the count rises from 3 to 6: all three files are fetched
  // again and the cached image is rewritten.
  EXPECT_EQ(maker.downloads.load(), 6);
  EXPECT_EQ(test::read_text(source.cache_dir / DEVELOPER_IMAGE_FILE), IMAGE);
}

TEST(DeveloperImage, DownloadFailures) {
  test::TempDir dir;
  FakeMakerServices maker;
  DeveloperImageSource source;
  source.http = test_client();
  source.cache_dir = dir.path() / "cache";
  source.download = maker.download();

  // A file whose digest differs is refused and nothing is cached.
  maker.set(maker.served_trust_cache, "other bytes");
  EXPECT_NE(error_of([&] { (void)load_developer_image(source); }).find("內容與預期不符"),
            std::string::npos);
  // Even the image, whose digest matched, is absent, so nothing reaches the cache when any file
  // fails.
  EXPECT_FALSE(fs::exists(source.cache_dir / DEVELOPER_IMAGE_FILE));

  // No network: the message says there are no files and no network.
  const std::pair<const char*, DeveloperImageDownload> offline[] = {
      {"closed port",
       [&] {
         auto d = maker.download();
         d.base_url = "https://127.0.0.1:1/ddi/";
         return d;
       }()},
      {"untrusted host",
       [&] {
         auto d = maker.download();
         d.trusted_hosts = {"localhost"};
         return d;
       }()},
      {"plain http",
       [&] {
         auto d = maker.download();
         d.base_url = "http://127.0.0.1/ddi/";
         return d;
       }()},
  };
  for (const auto& [what, download] : offline) {
    source.download = download;
    const std::string text = error_of([&] { (void)load_developer_image(source); });
    EXPECT_NE(text.find("找不到 iPhone 開發者磁碟映像檔，而且目前無法連上網路下載"),
              std::string::npos)
        << what << text;
  }
}

// A fake phone whose mounter state is shared with the test.
struct MountFixture {
  // options.mounter hands the shared state to the peer, so the test reads and changes it while the
  // peer runs.
  MountFixture() {
    state->accepted_ticket = "IM4M-ticket";
    test::FakePeerOptions options;
    // The peer starts without the DTX service.
    options.offer_dtx_service = false;
    options.mounter = state;
    peer = std::make_unique<test::FakeIphonePeer>(options);
  }
  MountRequest request(FakeMakerServices& maker) {
    MountRequest r;
    // Each call counts a connection and does the RSD check-in with a 2-second deadline; a mount
    // may call it more than once, as the count of 2 in MountsWithAFreshTicket shows.
    r.open_mounter = [this] {
      ++opened;
      auto stream = TcpDialer().connect("127.0.0.1", peer->mounter_port(), 2s);
      rsd_checkin(*stream, std::chrono::steady_clock::now() + 2s);
      return stream;
    };
    // Checked later against the ApECID field of the signing request.
    r.ecid = 0x1A2B3C4D5E6F70;
    r.signing = maker.signing();
    r.http = test_client();
    r.progress = [this](const std::string& line) { lines.push_back(line); };
    r.step_timeout = 3s;
    r.upload_timeout = 5s;
    return r;
  }
  // The temporary folder is deleted when files() returns; the loaded contents live in
  // DeveloperImageFiles, so they outlive it.
  DeveloperImageFiles files() {
    test::TempDir dir;
    write_image_folder(dir.path());
    DeveloperImageSource source;
    source.folder = dir.path();
    return load_developer_image(source);
  }
  std::shared_ptr<test::FakeImageMounterState> state =
      std::make_shared<test::FakeImageMounterState>();
  std::unique_ptr<test::FakeIphonePeer> peer;
  std::vector<std::string> lines;
  int opened = 0;
};

TEST(DeveloperImage, MountsWithAFreshTicket) {
  FakeMakerServices maker;
  MountFixture phone;
  mount_developer_image(phone.request(maker), phone.files());
  // A snapshot of what the fake mounter received.
  const auto seen = phone.state->seen();
  EXPECT_TRUE(seen.mounted);
  EXPECT_EQ(seen.uploaded_image, IMAGE);
  EXPECT_EQ(seen.mounted_trust_cache, TRUST_CACHE);
  EXPECT_EQ(maker.signings.load(), 1);
  // The phone hangs up after the manifest query: a second connection asks the rest.
  EXPECT_EQ(phone.opened, 2);
  EXPECT_EQ(seen.commands, (std::vector<std::string>{"LookupImage", "QueryPersonalizationManifest",
                                                     "QueryPersonalizationIdentifiers",
                                                     "QueryNonce", "ReceiveBytes", "MountImage"}));
  // The request carried the phone's nonce and ECID.
  const std::string body = maker.get(maker.last_request);
  // Parses the signing request body as an XML plist; PlistPtr owns it, so it is freed even when an
  // assertion returns early.
  plist_t sent = nullptr;
  plist_from_xml(body.data(), static_cast<uint32_t>(body.size()), &sent);
  PlistPtr owned(sent);
  ASSERT_TRUE(sent);
  uint64_t ecid = 0;
  plist_get_uint_val(plist_dict_get_item(sent, "ApECID"), &ecid);
  EXPECT_EQ(ecid, 0x1A2B3C4D5E6F70u);
  uint64_t size = 0;
  const char* nonce = plist_get_data_ptr(plist_dict_get_item(sent, "ApNonce"), &size);
  // The fake phone's nonce is 32 bytes, each 0x4e.
  EXPECT_EQ(std::string(nonce, size), std::string(32, '\x4e'));
  // Four progress lines, ending with the mounted message.
  EXPECT_EQ(phone.lines.size(), 4u);
  EXPECT_EQ(phone.lines.back(), "✅ 開發者磁碟映像已掛載");

  // Mounted already: nothing more is asked.
  phone.state->configure([](auto& state) { state.commands.clear(); });
  mount_developer_image(phone.request(maker), phone.files());
  EXPECT_EQ(phone.state->seen().commands, (std::vector<std::string>{"LookupImage"}));
}

TEST(DeveloperImage, ReusesTheManifestThePhoneHolds) {
  FakeMakerServices maker;
  MountFixture phone;
  // The phone holds a manifest keyed by the image's SHA-384, so the mount uploads it as the
  // signature and skips signing; signings stays 0.
  phone.state->configure([](auto& state) {
    state.stored_manifest_for_sha384 = sha384(IMAGE);
    state.stored_manifest = "IM4M-ticket";
  });
  mount_developer_image(phone.request(maker), phone.files());
  EXPECT_TRUE(phone.state->is_mounted());
  EXPECT_EQ(maker.signings.load(), 0);
  EXPECT_EQ(phone.state->seen().uploaded_signature, "IM4M-ticket");
}

TEST(DeveloperImage, FailuresTellTheUserTheNextStep) {
  // Each case changes one fake or the request, then names the text the error must contain.
  struct Case {
    const char* what;
    std::function<void(MountFixture&, FakeMakerServices&, MountRequest&)> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"signing refused",
       [](MountFixture&, FakeMakerServices& maker, MountRequest&) {
         maker.set(maker.signing_answer,
                   "STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
       },
       "Apple 的簽署伺服器拒絕簽署"},
      {"signing unreachable",
       [](MountFixture&, FakeMakerServices&, MountRequest& request) {
         request.signing.url = "https://127.0.0.1:1/TSS/controller";
       },
       "無法連線到 Apple 的簽署伺服器"},
      {"phone model not in the image",
       [](MountFixture& phone, FakeMakerServices&, MountRequest&) {
         phone.state->configure([](auto& state) { state.chip_id = 0x9999; });
       },
       "不支援這支 iPhone 的機型"},
      {"phone refuses the mount",
       [](MountFixture& phone, FakeMakerServices&, MountRequest&) {
         phone.state->configure([](auto& state) { state.mount_error = "DeviceLocked"; });
       },
       "iPhone 已鎖定"},
      {"ticket the phone does not accept",
       [](MountFixture& phone, FakeMakerServices&, MountRequest&) {
         phone.state->configure([](auto& state) { state.accepted_ticket = "another"; });
       },
       "iPhone 拒絕掛載開發者磁碟映像（InternalError）"},
      {"mounter unreachable",
       [](MountFixture&, FakeMakerServices&, MountRequest& request) {
         request.open_mounter = []() -> std::unique_ptr<ByteStream> {
           throw StreamError("refused");
         };
       },
       "與 iPhone 的映像掛載服務連線中斷"},
  };
  // Fresh fakes per case, so one case's changes cannot carry into the next.
  for (const Case& c : cases) {
    FakeMakerServices maker;
    MountFixture phone;
    MountRequest request = phone.request(maker);
    // Runs after the request is built, so a case can replace open_mounter or the signing URL in
    // it.
    c.arrange(phone, maker, request);
    const std::string text = error_of([&] { mount_developer_image(request, phone.files()); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ": " << text;
    // Every mount failure, whatever its cause, must carry the retry hint.
    EXPECT_NE(text.find("再按一次連線"), std::string::npos) << c.what;
    EXPECT_FALSE(phone.state->is_mounted()) << c.what;
  }
}

// Connecting to a phone without the image: it is mounted, the listing asked
// again, and the instrument opens.
TEST(DeveloperImage, ConnectMountsAndOpensTheInstrument) {
  test::TempDir dir;
  FakeMakerServices maker;
  MountFixture phone;
  write_image_folder(dir.path() / "image");
  // The tunnel daemon fake lists one device, given by the peer's UDID and RSD port.
  test::FakeTunneld daemon(
      test::FakeTunneld::listing(phone.peer->options().udid, phone.peer->rsd_port()));
  NativeLocationOptions native;
  native.tunneld_address = daemon.address();
  native.connect_timeout = 1s;
  native.handshake_timeout = 3s;
  native.reply_timeout = 2s;
  // Reports developer mode as on, so the image is the only thing missing.
  native.developer_mode = [](const std::string&) { return std::optional<bool>(true); };
  native.developer_image = DeveloperImageSource{};
  native.developer_image->folder = dir.path() / "image";
  native.signing = maker.signing();
  native.http = test_client();
  std::vector<std::string> lines;
  native.progress = [&](const std::string& line) { lines.push_back(line); };
  // A short pause before the listing is asked again after the mount keeps the test fast.
  native.listing_interval_after_mount = 10ms;
  NativeLocationServices services(native);
  const auto endpoints = services.list_tunneld_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  // Opening DTX on a peer started without its DTX service is where the mount happens.
  auto dvt = services.open_dvt(*endpoints[0]);
  auto instrument = dvt->open_location_instrument();
  instrument->set(25.033, 121.565);
  instrument->close();
  dvt->close();
  EXPECT_TRUE(phone.state->is_mounted());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "✅ 開發者磁碟映像已掛載");
  // The peer logs on its own threads, so the test waits up to 1s for the set to arrive.
  EXPECT_TRUE(phone.peer->log().wait_for("set", 1, 1s));

  // Without a way to mount, the diagnosis stands as before.
  MountFixture other;
  test::FakeTunneld other_daemon(
      test::FakeTunneld::listing(other.peer->options().udid, other.peer->rsd_port()));
  native.tunneld_address = other_daemon.address();
  // Without developer_image the services cannot mount; open_dvt must throw exactly the
  // image-not-mounted diagnosis.
  native.developer_image.reset();
  NativeLocationServices plain(native);
  const auto other_endpoints = plain.list_tunneld_endpoints();
  ASSERT_EQ(other_endpoints.size(), 1u);
  try {
    (void)plain.open_dvt(*other_endpoints[0]);
    ADD_FAILURE() << "opened without the image";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              missing_dtx_service_text(MissingServiceCause::image_not_mounted));
  }
  EXPECT_FALSE(other.state->is_mounted());
}

}  // namespace
}  // namespace tarvolo::ios
