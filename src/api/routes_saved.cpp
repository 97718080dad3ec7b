// Saved routes and the GPX import.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "api/app.h"
#include "common/desktop_runtime.h"
#include "common/unicode_chars.h"
#include "content/route_store.h"
#include "engine/gpx_parser.h"

namespace tarvolo::api {
namespace {

// Registers the saved-route endpoints and the GPX import. Listing, saving, fetching and deleting
// go through the default route store inside with_store, which turns store failures into 500
// answers. Saving parses the name and walk request first, so bad input answers before the store is
// touched. The import writes the uploaded bytes to a temporary .gpx file under the user data
// folder, parses it, removes the file, and writes the points out as hand-built JSON text.
const char* const ROUTE_NOT_FOUND = "route not found";

// Python's idea of an empty value: what makes a name fall back to the default.
bool falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Any zero, integer or float, counts as empty, so a name of 0 or 0.0 falls back to the default
  // name.
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  // Arrays and objects are empty only when they have no elements.
  return v.empty();
}

// Without surrounding Unicode white space (ideographic and no-break spaces too).
std::string trim_unicode(const std::string& s) {
  std::size_t first = std::string::npos, end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar c = decode_utf8_at(s, pos);
    pos += c.length;
    if (is_unicode_white_space(c.code_point)) continue;
    // first marks the first non-space character and end the byte after the last one, so inner
    // spaces stay: "  a b  " gives "a b".
    if (first == std::string::npos) first = pos - c.length;
    end = pos;
  }
  return first == std::string::npos ? std::string() : s.substr(first, end - first);
}

std::string route_name(const Json& data) {
  const Json* name = member(data, "name");
  std::string text;
  if (!name || falsy(*name)) {
    text = "未命名路線";
  } else if (name->is_string()) {
    text = name->get<std::string>();
  } else if (name->is_boolean()) {
    text = "True";  // false is falsy
  } else {
    // Numbers, arrays and objects use their compact JSON text, with invalid UTF-8 replaced.
    text = name->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Trimming comes before truncation, so leading spaces do not use up the MAX_ROUTE_NAME_CHARS
  // budget.
  return truncate_chars(trim_unicode(text), RouteStore::MAX_ROUTE_NAME_CHARS);
}

// Store failures answer 500 with the store's own message.
template <typename F>
void with_store(httplib::Response& res, F&& body) {
  try {
    body(default_route_store());
  } catch (const RouteStoreError& e) {
    send_error(res, 500, e.what());
  }
}

std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining digit count is a multiple of three: 50000
    // gives 50,000 and 1234567 gives 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool ends_with_gpx(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // Only the last four bytes are lower-cased, and only ASCII letters, so "TRACK.GPX" passes and
  // "track.gpx.zip" does not.
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".gpx";
}

class ImportIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh "import-XXXXXX.gpx" in the folder, removed when the object goes.
class TemporaryUpload {
 public:
  explicit TemporaryUpload(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string pattern = (folder / "import-XXXXXX.gpx").string();
    // mkstemps replaces the six X with a unique suffix while keeping the last 4 characters (.gpx),
    // then creates and opens the file; a create_directories failure surfaces here.
    fd_ = ::mkstemps(pattern.data(), 4);
    if (fd_ < 0) throw ImportIoError(std::string(std::strerror(errno)) + ": " + pattern);
    path_ = pattern;
  }
  ~TemporaryUpload() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    // Removal errors are swallowed, so the destructor never throws, and the file goes even when
    // parsing threw.
    std::filesystem::remove(path_, ec);
  }
  TemporaryUpload(const TemporaryUpload&) = delete;
  TemporaryUpload& operator=(const TemporaryUpload&) = delete;

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      // Interrupted writes retry, a short write advances and loops, and a zero or failed write
      // throws.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ImportIoError(std::string(std::strerror(errno)) + ": " + path_.string());
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_) != 0)
      throw ImportIoError(std::string(std::strerror(errno)) + ": " + path_.string());
    ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

void append_number(std::string& out, double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars with no format gives the shortest text that reads back to the same double, e.g. 121.5
  // or 1e-07.
  const std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  // Written like the JSON writer writes doubles: 25.0, not 25.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// {"success": true, "points": [...], "count": n}, written straight into one
// string: a JSON tree of 50,000 points would take more memory than the file.
std::string points_answer(const std::vector<LocationPoint>& points) {
  std::string out = R"({"success":true,"points":[)";
  // About 64 bytes per point are reserved up front to avoid regrowing the string.
  out.reserve(points.size() * 64 + 64);
  const std::string* last_label = nullptr;
  std::string label_json;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const LocationPoint& p = points[i];
    // The label's JSON text is rebuilt only when it differs from the previous point's, so a run of
    // equal labels is encoded once.
    if (!last_label || *last_label != p.label) {
      label_json = Json(p.label).dump(-1, ' ', false, Json::error_handler_t::replace);
      last_label = &p.label;
    }
    out += i ? R"(,{"lat":)" : R"({"lat":)";
    append_number(out, p.lat);
    out += R"(,"lng":)";
    append_number(out, p.lng);
    out += R"(,"label":)";
    out += label_json;
    out += '}';
  }
  out += R"(],"count":)";
  out += std::to_string(points.size());
  out += '}';
  return out;
}

void import_gpx(const httplib::Request& req, httplib::Response& res) {
  // With several files in the field the first one counts, as with any form reader.
  const auto upload = req.files.find("file");
  if (upload == req.files.end()) return send_error(res, 400, "未上傳檔案");
  const httplib::MultipartFormData& file = upload->second;
  if (!ends_with_gpx(file.filename)) return send_error(res, 400, "僅支援 .gpx 檔案");

  std::vector<LocationPoint> points;
  try {
    TemporaryUpload temporary(get_user_data_dir() / "gpx");
    temporary.write_all(file.content);
    points = GPXParser::parse(temporary.path());
  } catch (const ImportIoError& e) {
    return send_error(res, 400, std::string("GPX 匯入失敗：") + e.what());
  }
  // An empty parse answers 200 with success false rather than an error status.
  if (points.empty())
    return send_json(res, Json{{"success", false}, {"error", "GPX 解析失敗或無座標點"}});
  // The point limit is checked after parsing, so a too-long file still costs a full parse.
  if (points.size() > MAX_WALK_POINTS)
    return send_error(res, 400, "GPX 最多 " + with_thousands(MAX_WALK_POINTS) + " 個座標點。");
  res.status = 200;
  res.set_content(points_answer(points), "application/json");
}

}  // namespace

void register_saved_route_routes(Router& router) {
  router.get("/api/routes", [](const httplib::Request&, httplib::Response& res) {
    with_store(res, [&](RouteStore& store) {
      send_json(res, Json{{"success", true}, {"routes", store.load()}});
    });
  });

  router.post("/api/routes", [](const httplib::Request& req, httplib::Response& res) {
    const Json data = read_json_lenient(req);
    const std::string name = route_name(data);
    const WalkRequest walk = _parse_walk_request(data);  // 400 before the store is touched
    Json points = Json::array();
    for (const Coordinates& c : walk.points) points.push_back(Json{{"lat", c.lat}, {"lng", c.lng}});
    const Json* id = member(data, "id");
    with_store(res, [&](RouteStore& store) {
      RouteStore::Saved saved =
          store.save_route(id ? *id : Json(), name, std::move(points), walk.speed, walk.loop);
      send_json(res, Json{{"success", true},
                          {"id", std::move(saved.id)},
                          {"routes", std::move(saved.routes)}});
    });
  });

  router.get(R"(/api/routes/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    with_store(res, [&](RouteStore& store) {
      // req.matches[1] is the id captured by the path pattern: any run of characters without a
      // slash.
      auto route = store.find(req.matches[1]);
      if (!route) return send_error(res, 404, ROUTE_NOT_FOUND);
      send_json(res, Json{{"success", true}, {"route", std::move(*route)}});
    });
  });

  router.del(R"(/api/routes/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    with_store(res, [&](RouteStore& store) {
      auto remaining = store.remove(req.matches[1]);
      if (!remaining) return send_error(res, 404, ROUTE_NOT_FOUND);
      send_json(res, Json{{"success", true}, {"routes", std::move(*remaining)}});
    });
  });

  router.post("/api/gpx/import", import_gpx);
}

}  // namespace tarvolo::api
