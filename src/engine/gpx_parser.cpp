#include "engine/gpx_parser.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/time_format.h"
#include "common/unicode_chars.h"

namespace tarvolo {
namespace {

class GpxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element name without its namespace prefix: GPX files come with "gpx:"
// or other prefixes as often as with a default namespace.
std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_element(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name;
}

// Attribute lookup by local name, so a prefixed "gpx:lat" counts too.
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n = a.name();
    const std::size_t colon = n.rfind(':');
    if (colon != std::string_view::npos) n = n.substr(colon + 1);
    if (n == name) return a;
  }
  return {};
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

double coordinate(const pugi::xml_node& point, std::string_view name, double limit) {
  const pugi::xml_attribute attr = attribute(point, name);
  if (!attr) throw GpxError(std::string(local_name(point)) + " without " + std::string(name));
  std::string_view text = trim(attr.value());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A point the walk would refuse is as unreadable as a malformed one.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(value) || value < -limit || value > limit)
    throw GpxError("invalid " + std::string(name) + " '" + std::string(attr.value()) + "'");
  return value;
}

// Text of the first child element called `name` (name elements hold text only).
std::string child_text(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child : node.children())
    if (is_element(child, name)) return std::string(trim(child.child_value()));
  return {};
}

void require_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedChar c = decode_utf8_at(text, i);
    if (c.code_point == INVALID_UTF8_UNIT)
      throw GpxError("'utf-8' codec can't decode byte at position " + std::to_string(i));
    i += c.length;
  }
}

std::vector<LocationPoint> read_document(std::string& text) {
  require_utf8(text);
  pugi::xml_document doc;
  // parse_doctype keeps a declaration as a node so that it can be refused:
  // GPX needs no document type, and entities (external or expanding) are the
  // way hostile files attack XML readers.
  // Text kept in its element instead of a node of its own: a third less
  // memory for a long track.
  const unsigned flags = pugi::parse_default | pugi::parse_doctype | pugi::parse_embed_pcdata;
  const pugi::xml_parse_result result =
      doc.load_buffer_inplace(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!result)
    throw GpxError(std::string(result.description()) + " at offset " +
                   std::to_string(result.offset));
  pugi::xml_node root;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_doctype)
      throw GpxError("document type declarations are not accepted");
    if (node.type() == pugi::node_element) root = node;
  }
  if (!root || local_name(root) != "gpx") throw GpxError("document is not GPX");

  // One time for every entry: all are made in the same moment.
  const std::string now = local_iso_now();
  std::size_t track_points = 0;
  for (pugi::xml_node trk : root.children())
    if (is_element(trk, "trk"))
      for (pugi::xml_node seg : trk.children())
        if (is_element(seg, "trkseg"))
          for (pugi::xml_node pt : seg.children()) track_points += is_element(pt, "trkpt") ? 1 : 0;
  std::vector<LocationPoint> points;
  points.reserve(track_points);
  for (pugi::xml_node trk : root.children()) {
    if (!is_element(trk, "trk")) continue;
    std::string name = child_text(trk, "name");
    const std::string label = "GPX: " + (name.empty() ? std::string("track") : name);
    for (pugi::xml_node seg : trk.children()) {
      if (!is_element(seg, "trkseg")) continue;
      for (pugi::xml_node pt : seg.children()) {
        if (!is_element(pt, "trkpt")) continue;
        points.push_back({coordinate(pt, "lat", 90), coordinate(pt, "lon", 180), label, now});
      }
    }
  }
  if (!points.empty()) return points;
  for (pugi::xml_node wpt : root.children()) {
    if (!is_element(wpt, "wpt")) continue;
    std::string name = child_text(wpt, "name");
    if (name.empty()) name = "waypoint";
    points.push_back(
        {coordinate(wpt, "lat", 90), coordinate(wpt, "lon", 180), std::move(name), now});
  }
  return points;
}

void report(const std::string& error) { console_line("  GPX 解析失敗: " + error); }

}  // namespace

std::vector<LocationPoint> GPXParser::parse_text(std::string_view text) {
  try {
    std::string copy(text);
    return read_document(copy);
  } catch (const std::exception& e) {
    report(e.what());
  }
  return {};
}

std::vector<LocationPoint> GPXParser::parse(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw GpxError(std::string(std::strerror(errno)) + ": " + path.string());
    // One allocation of the file's size: the document is parsed in place.
    std::string text;
    char chunk[64 * 1024];
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) text.reserve(static_cast<std::size_t>(size));
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw GpxError("read failed: " + path.string());
    return read_document(text);
  } catch (const std::exception& e) {
    report(e.what());
  }
  return {};
}

}  // namespace tarvolo
