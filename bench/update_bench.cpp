// The application's own update: a 200 MiB installer downloaded over loopback
// HTTPS through the real download path (streamed, hashed on the fly, written,
// fsynced and renamed). Reports throughput and the resident-memory growth,
// which streaming keeps small.

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "common/http_client.h"
#include "data/desktop_updater.h"
#include "fakes/https_server.h"
#include "proc_status.h"

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// A development run even when built with the package's objects: it trusts its
// own local server.
namespace tarvolo {
bool is_packaged_run() { return false; }
}  // namespace tarvolo

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t SIZE = 200 * BLOCK;

using tarvolo::bench::status_kib;

// The installer is one random MiB repeated: the server needs no 200 MiB copy.
std::string random_block() {
  std::mt19937_64 random(20261215);
  std::string block(BLOCK, '\0');
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const std::uint64_t v = random();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, block.data() + i);
  }
  return block;
}

std::string sha256_of_installer(const std::string& block) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < SIZE / BLOCK; ++i)
    EVP_DigestUpdate(ctx.get(), block.data(), block.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// Serves the manifest and the installer until killed; writes its port to `report`.
[[noreturn]] void serve(const std::string& block, const std::string& sha256, int report) {
  tarvolo::test::HttpsServer https;
  const std::string manifest =
      Json{{"schema_version", 1},
           {"releases", Json::array({{{"platform", "macos"},
                                      {"architecture", "arm64"},
                                      {"latest_version", "9.0.0"},
                                      {"published", true},
                                      {"download_url", https.url("/Tarvolo-9.0.0.dmg")},
                                      {"sha256", sha256},
                                      {"size", SIZE}}})}}
          .dump();
  https.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  https.server().Get("/Tarvolo-9.0.0.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        SIZE, "application/octet-stream",
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::size_t at = offset % BLOCK;
          const std::size_t n = std::min({length, BLOCK - at, std::size_t{256} << 10});
          return sink.write(block.data() + at, n);
        });
  });
  https.start();
  const int port = https.port();
  (void)!::write(report, &port, sizeof port);
  ::close(report);
  for (;;) ::pause();
}

}  // namespace

int main() {
  (void)tarvolo::test::test_authority();  // made once, before the server is forked
  const std::string block = random_block();
  const std::string sha256 = sha256_of_installer(block);
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[0]);
    serve(block, sha256, fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) return 1;
  ::close(fds[0]);
  ::setenv("TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1", 1);
  const std::string manifest_url = "https://127.0.0.1:" + std::to_string(port) + "/manifest.json";

  int status = 0;
  for (int round = 1; round <= 3; ++round) {
    tarvolo::test::TempDir dir;
    tarvolo::DesktopUpdateManager::Options o;
    o.root = dir.path() / "updates";
    o.manifest_url = manifest_url;
    o.transport = tarvolo::make_http_client(tarvolo::test::test_authority().ca_cert);
    o.current_version = "2.3.17";
    o.target = tarvolo::DesktopTarget{"macos", "arm64"};
    tarvolo::DesktopUpdateManager manager(std::move(o));
    // A check first: loading the TLS libraries and the CA store is start-up
    // cost, not what a large download adds.
    (void)manager.check_update();

    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const long before = status_kib("VmRSS:");
    const auto start = steady_clock::now();
    const tarvolo::UpdateDownload result = manager.download_update(minutes(5));
    const double seconds_taken = duration<double>(steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM:");
    const bool ok = result.downloaded;
    if (!ok) status = 1;
    std::printf(
        "update download of 200 MiB over loopback HTTPS, round %d: %.2f s, %.0f MiB/s (%s), RSS "
        "%ld "
        "KiB -> peak %ld KiB (+%.2f MiB; goal < 8)\n",
        round, seconds_taken, 200 / seconds_taken,
        ok ? "verified" : (result.error + result.check.error).c_str(), before, peak,
        (peak - before) / 1024.0);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return status;
}
