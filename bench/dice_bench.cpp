// The dice: a starter pick over 1,000 POIs (goal under 1 ms), and a POI roll
// through the local API against a local HTTPS POI service, end to end (goal
// under 20 ms).

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "content/cloud_poi.h"
#include "fakes/fake_poi_service.h"
#include "local_api.h"

using tarvolo::bench::elapsed_ms;
using tarvolo::bench::figures;
using tarvolo::bench::Figures;

namespace {

void bench_starter_pick() {
  // The worst case: every POI in the one list the pick scans.
  tarvolo::StarterPack pack{{"postcard", {}}, {"decor", {}}};
  auto& list = pack["postcard"]["_all"];
  for (int i = 0; i < 1000; ++i) {
    tarvolo::PoiRecord poi;
    poi.lat = 20 + (i % 100) * 0.1;
    poi.lng = 115 + (i / 100) * 0.5;
    poi.name = "地標 " + std::to_string(i);
    poi.tag = i % 2 ? "landmark" : "temple";
    poi.tz = 7 + (i % 5) * 0.5;
    list.push_back(poi);
  }
  std::set<std::string> recent;
  for (int i = 0; i < 30; ++i) recent.insert("地標 " + std::to_string(i * 7));
  std::vector<double> ms;
  for (int i = 0; i < 2000; ++i) {
    tarvolo::PoiRecord poi;
    ms.push_back(elapsed_ms([&] {
      poi = tarvolo::choose_starter_poi(pack, "postcard", "landmark", 8.0, true, recent);
    }));
    if (poi.name.empty()) std::printf("  empty pick\n");
  }
  const Figures f = figures(ms);
  std::printf(
      "starter pick over 1,000 POIs (tag, offset, Taiwan and 30 recent names): median %.3f ms, p99 "
      "%.3f ms, max %.3f ms\n",
      f.median, f.p99, f.max);
}

void bench_cloud_roll() {
  tarvolo::test::TempDir dir;
  tarvolo::test::FakePoiService service;
  tarvolo::test::ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
  tarvolo::test::ScopedEnv url("TARVOLO_DEV_POI_URL", service.url());
  tarvolo::test::ScopedEnv hosts("TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1");
  tarvolo::test::ScopedEnv ca("TARVOLO_DEV_CA_FILE",
                              tarvolo::test::test_authority().ca_cert.string());

  tarvolo::bench::LocalApi api;
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    const auto [took, res] =
        api.timed_get("/api/dice/roll?tz=9&group=postcard&tag=landmark&lat=35.6&lng=139.7");
    if (!res || res->status != 200 || res->body.find("\"cloud\"") == std::string::npos) {
      ++failed;
      continue;
    }
    if (i >= 10) ms.push_back(took);  // the first rolls warm the caches
  }
  const Figures f = figures(ms);
  std::printf(
      "POI roll via /api/dice/roll against a local HTTPS POI service (new TLS connection each): "
      "median %.2f ms, p99 %.2f ms, max %.2f ms, %d failed\n",
      f.median, f.p99, f.max, failed);
}

}  // namespace

int main() {
  bench_starter_pick();
  bench_cloud_roll();
  return 0;
}
