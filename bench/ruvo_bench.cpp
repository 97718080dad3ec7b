// Home-return candidate collection: 100 cities, each with an IANA zone looked
// up at the present instant and ten hotspots checked (goal under 10 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/routes_ruvo.h"

using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

// City i takes zones[i % 20] and countries[i % 20], so the two arrays must stay aligned: city 25
// gets Asia/Kathmandu and NP. Each city has ten hotspots whose coordinates depend on i and k.
Json hundred_cities() {
  const char* zones[] = {
      "Asia/Tokyo",        "Asia/Seoul",       "Asia/Taipei",        "Asia/Bangkok",
      "Asia/Kolkata",      "Asia/Kathmandu",   "Europe/Paris",       "Europe/London",
      "Europe/Berlin",     "America/New_York", "America/Chicago",    "America/Los_Angeles",
      "America/Sao_Paulo", "Australia/Sydney", "Australia/Adelaide", "Pacific/Auckland",
      "Africa/Cairo",      "Africa/Nairobi",   "Asia/Dubai",         "Asia/Shanghai"};
  const char* countries[] = {"JP", "KR", "TW", "TH", "IN", "NP", "FR", "GB", "DE", "US",
                             "US", "US", "BR", "AU", "AU", "NZ", "EG", "KE", "AE", "CN"};
  Json cities = Json::object();
  for (int i = 0; i < 100; ++i) {
    const int z = i % 20;
    Json hotspots = Json::array();
    for (int k = 0; k < 10; ++k)
      hotspots.push_back(Json::array(
          {10.0 + i * 0.5 + k * 0.001, 20.0 + i + k * 0.001, "景點 " + std::to_string(k)}));
    // This makes eleven hotspots per city, matching the count in the printed line.
    hotspots.push_back(hotspots[0]);  // one duplicate per city
    cities["city" + std::to_string(i)] = {{"name", "城市 " + std::to_string(i)},
                                          {"countryCode", countries[z]},
                                          {"timeZone", zones[z]},
                                          {"hotspots", std::move(hotspots)}};
  }
  return cities;
}

}  // namespace

int main() {
  const Json cities = hundred_cities();
  std::size_t found = 0;
  (void)tarvolo::api::_ruvo_collect_same_timezone_cities(
      cities, 9, system_clock::now());  // loads the zone database
  // The untimed call above loads the zone database, so these samples time only collection work.
  std::vector<double> ms;
  for (int i = 0; i < 500; ++i) {
    const auto start = steady_clock::now();
    // The clock is read on each run, so every run resolves the zones at the present instant; 9 is
    // the offset asked for, and found keeps the last run's count for printing.
    found = tarvolo::api::_ruvo_collect_same_timezone_cities(cities, 9, system_clock::now()).size();
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  // After sorting 500 samples, the median is ms[250] and p99 is ms[495].
  std::sort(ms.begin(), ms.end());
  std::printf(
      "home-return candidates over 100 cities (zone look-up each, 11 hotspots each): median %.3f "
      "ms, p99 %.3f ms, "
      "max %.3f ms, %zu candidates at +9\n",
      ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), found);
  return 0;
}
