// Favorites, history and movement-log endpoints.

#include "api/app.h"
#include "common/geo.h"
#include "common/unicode_chars.h"
#include "content/favorites_manager.h"

namespace tarvolo::api {
namespace {

// Serves favorites, history and the movement log through FavoritesManager, and defines
// request_label, which reads a request's label. Adding a favorite also writes the point to the
// movement log, whether or not the manager refused the favorite. The movement-log route returns at
// most the newest 100 entries and sums the great-circle distance between consecutive shown
// entries. Routes that change a favorite answer success false with the manager's refusal text when
// it gives one.
constexpr std::size_t MOVEMENT_LOG_LIMIT = 100;

// Matches ASCII whitespace (space, tab through CR), the UTF-8 ideographic space and the no-break
// space starting at byte i, and stores the byte width in *width.
bool is_space_at(const std::string& s, std::size_t i, std::size_t* width) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return *width = 1, true;
  if (s.compare(i, 3, "\xe3\x80\x80") == 0) return *width = 3, true;  // ideographic space
  if (s.compare(i, 2, "\xc2\xa0") == 0) return *width = 2, true;      // no-break space
  return false;
}

// Trims from both ends. The backward scan steps over UTF-8 continuation bytes to the last
// character's lead byte, and that space must end exactly at end. For "ab\xc2\xa0", back lands on
// index 2, the no-break space has width 2, 2+2 equals 4, so end becomes 2 and the result is "ab".
std::string trim_text(const std::string& s) {
  std::size_t begin = 0, end = s.size(), w = 0;
  while (begin < end && is_space_at(s, begin, &w)) begin += w;
  while (end > begin) {
    std::size_t back = end - 1;
    while (back > begin && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    if (!is_space_at(s, back, &w) || back + w != end) break;
    end = back;
  }
  return s.substr(begin, end - begin);
}

Json change_answer(const FavoritesManager::Refusal& refused) {
  // A set Refusal means the manager refused, and its text becomes the error.
  if (refused) return Json{{"success", false}, {"error", *refused}};
  return Json{{"success", true}};
}

}  // namespace

// The label as text: absent or null gives "", numbers and booleans their text,
// trimmed and cut to the limit.
std::string request_label(const Json& data) {
  const Json* label = member(data, "label");
  std::string text;
  if (!label || label->is_null()) {
    text = "";
  } else if (label->is_string()) {
    text = label->get<std::string>();
  } else if (label->is_boolean()) {
    // Booleans are spelled "True" and "False", and numbers use their JSON text, so 3 gives "3" and
    // 12.5 gives "12.5".
    text = label->get<bool>() ? "True" : "False";
  } else if (label->is_number()) {
    text = label->dump();
  } else {
    throw InvalidInput("label 必須是文字。");  // arrays and objects are not labels
  }
  // Trimming comes before the cut, so leading spaces do not use up the character limit.
  return truncate_chars(trim_text(text), MAX_LOCATION_LABEL_CHARS);
}

void register_favorites_routes(Router& router, FavoritesManager& favorites) {
  router.get("/api/favorites", [&favorites](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"favorites", favorites.get_favorites()}});
  });

  router.post("/api/favorites", [&favorites](const httplib::Request& req, httplib::Response& res) {
    const Json data = read_json_lenient(req);
    // The coordinates are parsed before the label, so a bad coordinate is reported first.
    const Coordinates c = _parse_coordinates(member(data, "lat"), member(data, "lng"));
    const std::string label = request_label(data);
    const FavoritesManager::Refusal refused = favorites.add_favorite(c.lat, c.lng, label);
    // The point is logged even when add_favorite returned a refusal.
    favorites.add_to_movement_log(c.lat, c.lng, label);
    send_json(res, change_answer(refused));
  });

  router.del(R"(/api/favorites/(\d+))",
             [&favorites](const httplib::Request& req, httplib::Response& res) {
               long long index = -1;
               try {
                 // The route admits only digits, so no sign reaches stoll. A value too large for
                 // long long becomes -1 and goes to remove_favorite like any other out-of-range
                 // index.
                 index = std::stoll(req.matches[1]);
               } catch (const std::out_of_range&) {
                 index = -1;  // beyond any list
               }
               send_json(res, change_answer(favorites.remove_favorite(index)));
             });

  router.get("/api/favorites/export",
             [&favorites](const httplib::Request&, httplib::Response& res) {
               res.set_content(favorites.export_favorites(), "application/json");
               res.set_header("Content-Disposition", "attachment; filename=tarvolo_favorites.json");
             });

  router.get("/api/history", [&favorites](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"history", favorites.get_history()}});
  });

  router.del("/api/history", [&favorites](const httplib::Request&, httplib::Response& res) {
    favorites.clear_history();
    send_json(res, Json{{"success", true}});
  });

  router.get("/api/movement/log", [&favorites](const httplib::Request&, httplib::Response& res) {
    const Json all = favorites.get_movement_log();
    Json shown = Json::array();
    // With 250 entries, first is 150, so entries 150 to 249 are shown and total_available stays
    // 250.
    const std::size_t first = all.size() > MOVEMENT_LOG_LIMIT ? all.size() - MOVEMENT_LOG_LIMIT : 0;
    for (std::size_t i = first; i < all.size(); ++i) shown.push_back(all[i]);
    double distance = 0;
    for (std::size_t i = 1; i < shown.size(); ++i) {
      auto coord = [](const Json& e, const char* k) {
        const Json* v = member(e, k);
        // A missing or non-numeric coordinate counts as 0, so such an entry adds a leg to or from
        // lat 0, lng 0.
        return v && v->is_number() ? v->get<double>() : 0.0;
      };
      distance += haversine_m(coord(shown[i - 1], "lat"), coord(shown[i - 1], "lng"),
                              coord(shown[i], "lat"), coord(shown[i], "lng"));
    }
    // The count is taken before shown is moved into the answer.
    const std::size_t shown_count = shown.size();
    send_json(res, Json{{"success", true},
                        {"log", std::move(shown)},
                        {"limit", MOVEMENT_LOG_LIMIT},
                        {"total_available", all.size()},
                        {"entry_count", shown_count},
                        {"total_distance_m", distance}});
  });

  router.del("/api/movement/clear", [&favorites](const httplib::Request&, httplib::Response& res) {
    favorites.clear_movement_log();
    send_json(res, Json{{"success", true}});
  });
}

}  // namespace tarvolo::api
