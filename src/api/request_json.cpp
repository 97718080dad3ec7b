#include "api/request_json.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvolo::api {
namespace {

using Json = nlohmann::ordered_json;
// The object's members as the vector they are kept in, indexed by position.
using Members = std::vector<std::pair<const std::string, Json>, Json::object_t::allocator_type>;

class LimitedDomBuilder {
 public:
  LimitedDomBuilder(Json& root, std::size_t max_depth, std::size_t max_keys)
      : root_(root), max_depth_(max_depth), max_keys_(max_keys) {}

  JsonBodyProblem problem = JsonBodyProblem::none;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
  bool string(std::string& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& frame = frames_.back();
    Members& members = frame.container->get_ref<Json::object_t&>();
    if (auto at = find_member(frame, members, k)) {
      frame.pending = *at;
      return true;
    }
    if (members.size() >= max_keys_) return fail(JsonBodyProblem::too_many_keys);
    members.emplace_back(k, nullptr);
    frame.pending = members.size() - 1;
    if (frame.index) frame.index->emplace(std::move(k), members.size() - 1);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(JsonBodyProblem::syntax);
  }

 private:
  struct Frame {
    Json* container;
    std::size_t pending = 0;  // member slot the next value fills
    // Built once an object has several members, so lookups stay constant-time.
    std::optional<std::unordered_map<std::string, std::size_t>> index;
  };
  static constexpr std::size_t INDEX_FROM = 8;

  static std::optional<std::size_t> find_member(Frame& frame, const Members& members,
                                                const std::string& k) {
    if (!frame.index && members.size() >= INDEX_FROM) {
      frame.index.emplace();
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
    }
    if (frame.index) {
      auto it = frame.index->find(k);
      if (it == frame.index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == k) return i;
    return std::nullopt;
  }

  bool fail(JsonBodyProblem p) {
    if (problem == JsonBodyProblem::none) problem = p;
    return false;
  }

  // Places a value where the grammar says it goes; returns where it now lives.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      auto& items = frame.container->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Members& members = frame.container->get_ref<Json::object_t&>();
    members[frame.pending].second = std::move(value);
    return &members[frame.pending].second;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (frames_.size() >= max_depth_) return fail(JsonBodyProblem::too_deep);
    frames_.push_back(Frame{place(std::move(container)), 0, std::nullopt});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  const std::size_t max_depth_;
  const std::size_t max_keys_;
  std::vector<Frame> frames_;
};

}  // namespace

ParsedJsonBody parse_json_body(std::string_view text, std::size_t max_depth, std::size_t max_keys) {
  ParsedJsonBody out;
  LimitedDomBuilder builder(out.value, max_depth, max_keys);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.problem != JsonBodyProblem::none) {
    out.problem =
        builder.problem == JsonBodyProblem::none ? JsonBodyProblem::syntax : builder.problem;
    out.value = nullptr;
  }
  return out;
}

}  // namespace tarvolo::api
