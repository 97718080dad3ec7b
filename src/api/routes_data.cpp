#include "api/routes_data.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "data/airport_catalog.h"
#include "data/data_update.h"

namespace tarvolo::api {
namespace {

constexpr const char* AIRPORTS_UNAVAILABLE =
    "機場資料暫時無法使用，請檢查資料更新或重新啟動 Tarvolo。";

// {"success":true,"catalog":<catalog>} around the cached catalog text.
constexpr std::string_view AIRPORTS_HEAD = R"({"success":true,"catalog":)";
constexpr std::string_view AIRPORTS_TAIL = "}";

}  // namespace

void register_data_routes(Router& router) {
  router.get("/api/data/status", [](const httplib::Request&, httplib::Response& res) {
    try {
      send_json(res, default_data_update_manager().status());
    } catch (const DataUpdateError& e) {
      send_error(res, 500, e.what());
    }
  });

  router.post("/api/data/check", [](const httplib::Request&, httplib::Response& res) {
    try {
      Json result = default_data_update_manager().sync(DATA_CHECK_TIMEOUT);
      // Catalogs read at start-up keep their content until a restart.
      if (result.value("updated", false)) result["restart_required"] = true;
      send_json(res, result, result.value("success", false) ? 200 : 502);
    } catch (const DataUpdateError& e) {
      send_error(res, 500, e.what());
    }
  });

  router.get("/api/airports", [](const httplib::Request&, httplib::Response& res) {
    try {
      auto catalog = airport_selector_catalog_text(runtime_data_path("airports.json"));
      res.status = 200;
      // Served from the cached catalog itself: a few MiB need no copy per request.
      const std::size_t total = AIRPORTS_HEAD.size() + catalog->size() + AIRPORTS_TAIL.size();
      res.set_content_provider(
          total, "application/json",
          [catalog](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::string_view parts[] = {AIRPORTS_HEAD, *catalog, AIRPORTS_TAIL};
            for (std::string_view part : parts) {
              if (length == 0) break;
              if (offset >= part.size()) {
                offset -= part.size();
                continue;
              }
              const std::size_t n = std::min(length, part.size() - offset);
              if (!sink.write(part.data() + offset, n)) return false;
              offset = 0;
              length -= n;
            }
            return true;
          });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ERROR Airport catalog unavailable: %s\n", e.what());
      std::fflush(stderr);
      send_error(res, 503, AIRPORTS_UNAVAILABLE);
    }
  });
}

}  // namespace tarvolo::api
