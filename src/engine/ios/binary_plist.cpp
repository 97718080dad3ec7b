#include "engine/ios/binary_plist.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include "engine/ios/byte_io.h"

namespace tarvolo::ios {
namespace {

// Width in bytes of the smallest unsigned field that holds `value`.
uint8_t width_for(uint64_t value) {
  if (value < (1ull << 8)) return 1;
  if (value < (1ull << 16)) return 2;
  if (value < (1ull << 32)) return 4;
  return 8;
}

void put_be_n(std::string& out, uint64_t value, uint8_t width) {
  for (int i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

void put_integer(std::string& out, uint64_t value) {
  if (static_cast<int64_t>(value) < 0) {
    out.push_back('\x13');
    put_be_n(out, value, 8);
    return;
  }
  const uint8_t width = width_for(value);
  out.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
  put_be_n(out, value, width);
}

void put_marker(std::string& out, uint8_t kind, uint64_t size) {
  if (size < 15) {
    out.push_back(static_cast<char>(kind << 4 | size));
  } else {
    out.push_back(static_cast<char>(kind << 4 | 0xF));
    put_integer(out, size);
  }
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  auto bad = [] { return std::invalid_argument("plist text is not UTF-8"); };
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80           ? 0
                      : (lead >> 5) == 0x06 ? 1
                      : (lead >> 4) == 0x0E ? 2
                      : (lead >> 3) == 0x1E ? 3
                                            : -1;
    if (extra < 0 || text.size() - i <= static_cast<size_t>(extra)) throw bad();
    uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw bad();
      cp = cp << 6 | (next & 0x3F);
    }
    static constexpr uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw bad();
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

std::string string_object(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    put_marker(out, 0x5, text.size());
    out += text;
  } else {
    const std::u16string units = utf8_to_utf16(text);
    put_marker(out, 0x6, units.size());
    for (char16_t unit : units) put_be_n(out, unit, 2);
  }
  return out;
}

std::string scalar_object(plist_t node) {
  std::string out;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out.push_back(value ? '\x09' : '\x08');
      break;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      put_integer(out, value);
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      out.push_back('\x23');
      put_be_n(out, std::bit_cast<uint64_t>(value), 8);
      break;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      out = string_object(std::string_view(text, length));
      break;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* data = plist_get_data_ptr(node, &length);
      put_marker(out, 0x4, length);
      out.append(data, length);
      break;
    }
    case PLIST_UID: {
      uint64_t value = 0;
      plist_get_uid_val(node, &value);
      const uint8_t width = width_for(value);
      out.push_back(static_cast<char>(0x80 | (width - 1)));
      put_be_n(out, value, width);
      break;
    }
    default:
      throw std::invalid_argument("plist node type not supported by the writer");
  }
  return out;
}

class Flattener {
 public:
  struct Object {
    std::string scalar;          // the encoded object when not a container
    uint8_t container = 0;       // 0xA array, 0xD dictionary
    std::vector<uint64_t> refs;  // dictionary: keys, then values
  };

  uint64_t add(plist_t node) {
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      const uint64_t index = push_container(0xA);
      const uint32_t count = plist_array_get_size(node);
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t child = add(plist_array_get_item(node, i));
        objects_[index].refs.push_back(child);
      }
      return index;
    }
    if (type == PLIST_DICT) {
      const uint64_t index = push_container(0xD);
      std::vector<plist_t> values;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!key) break;
        const uint64_t key_index = add_scalar(string_object(key));
        std::free(key);
        objects_[index].refs.push_back(key_index);
        values.push_back(value);
      }
      std::free(it);
      for (plist_t value : values) {
        const uint64_t child = add(value);
        objects_[index].refs.push_back(child);
      }
      return index;
    }
    return add_scalar(scalar_object(node));
  }

  [[nodiscard]] const std::vector<Object>& objects() const { return objects_; }

 private:
  uint64_t push_container(uint8_t kind) {
    objects_.push_back(Object{{}, kind, {}});
    return objects_.size() - 1;
  }
  uint64_t add_scalar(std::string encoded) {
    const auto [it, inserted] = unique_.try_emplace(encoded, objects_.size());
    if (inserted) objects_.push_back(Object{std::move(encoded), 0, {}});
    return it->second;
  }

  std::vector<Object> objects_;
  std::map<std::string, uint64_t> unique_;
};

}  // namespace

std::string write_binary_plist(plist_t root) {
  Flattener flat;
  flat.add(root);
  const auto& objects = flat.objects();
  const uint8_t ref_size = width_for(objects.size());

  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.reserve(objects.size());
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    if (!object.container) {
      out += object.scalar;
      continue;
    }
    const size_t count = object.container == 0xD ? object.refs.size() / 2 : object.refs.size();
    put_marker(out, object.container, count);
    for (uint64_t ref : object.refs) put_be_n(out, ref, ref_size);
  }
  const uint64_t table_offset = out.size();
  const uint8_t offset_size = width_for(table_offset);
  for (uint64_t offset : offsets) put_be_n(out, offset, offset_size);
  out.append(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref_size));
  put_be_n(out, objects.size(), 8);
  put_be_n(out, 0, 8);  // the root is always object 0
  put_be_n(out, table_offset, 8);
  return out;
}

std::optional<std::string> binary_plist_problem(std::string_view data, size_t max_depth,
                                                size_t max_nodes) {
  constexpr size_t TRAILER = 32;
  if (data.size() < 8 + TRAILER) return "binary plist too short";
  if (data.substr(0, 8) != "bplist00") return "not a binary plist";
  const char* trailer = data.data() + data.size() - TRAILER;
  const uint8_t offset_size = static_cast<uint8_t>(trailer[6]);
  const uint8_t ref_size = static_cast<uint8_t>(trailer[7]);
  const uint64_t count = bytes::get_be<uint64_t>(trailer + 8);
  const uint64_t top = bytes::get_be<uint64_t>(trailer + 16);
  const uint64_t table = bytes::get_be<uint64_t>(trailer + 24);
  const uint64_t data_end = data.size() - TRAILER;
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8)
    return "bad binary plist field widths";
  if (count == 0 || top >= count) return "bad binary plist object count";
  if (table < 8 || table >= data_end || count > (data_end - table) / offset_size)
    return "binary plist offset table out of range";

  auto offset_of = [&](uint64_t index) {
    return bytes::get_be_n(data.data() + table + index * offset_size, offset_size);
  };
  // Kind and length of object `index`: for data, strings and containers the
  // length comes from the marker or the integer after it, and `pos` is where
  // the content starts.
  struct Head {
    uint8_t kind = 0;
    uint64_t length = 0;
    uint64_t pos = 0;
  };
  auto head_of = [&](uint64_t index, Head& head) -> std::optional<std::string> {
    const uint64_t offset = offset_of(index);
    if (offset < 8 || offset >= table) return "binary plist object offset out of range";
    const auto marker = static_cast<uint8_t>(data[offset]);
    head = {static_cast<uint8_t>(marker >> 4), marker & 0xFu, offset + 1};
    const bool sized = head.kind == 0x4 || head.kind == 0x5 || head.kind == 0x6 ||
                       head.kind == 0xA || head.kind == 0xC || head.kind == 0xD;
    if (!sized || head.length != 0xF) return std::nullopt;
    if (head.pos >= table) return "binary plist object cut off";
    const auto int_marker = static_cast<uint8_t>(data[head.pos]);
    if ((int_marker >> 4) != 0x1 || (int_marker & 0xF) > 3) return "bad binary plist size";
    const uint64_t width = 1ull << (int_marker & 0xF);
    if (table - head.pos - 1 < width) return "binary plist object cut off";
    head.length = bytes::get_be_n(data.data() + head.pos + 1, width);
    head.pos += 1 + width;
    return std::nullopt;
  };

  // Dictionary keys must be strings without NUL: libplist aborts on a key
  // whose length disagrees with strlen. Each key object is checked once.
  std::vector<uint8_t> key_checked(count, 0);
  auto key_problem = [&](uint64_t index) -> std::optional<std::string> {
    if (key_checked[index]) return std::nullopt;
    Head head;
    if (auto problem = head_of(index, head)) return problem;
    if (head.kind != 0x5 && head.kind != 0x6) return "binary plist dictionary key is not a string";
    const uint64_t unit = head.kind == 0x6 ? 2 : 1;
    if (head.length > (table - head.pos) / unit) return "binary plist object cut off";
    for (uint64_t i = 0; i < head.length; ++i) {
      const char* at = data.data() + head.pos + i * unit;
      if (at[0] == '\0' && (unit == 1 || at[1] == '\0'))
        return "binary plist dictionary key contains NUL";
    }
    key_checked[index] = 1;
    return std::nullopt;
  };

  // References of a container object; none for scalars.
  auto children = [&](uint64_t index, std::vector<uint64_t>& refs) -> std::optional<std::string> {
    refs.clear();
    Head head;
    if (auto problem = head_of(index, head)) return problem;
    if (head.kind != 0xA && head.kind != 0xC && head.kind != 0xD) return std::nullopt;
    const uint64_t per_entry = head.kind == 0xD ? 2 : 1;
    if (head.length > (table - head.pos) / ref_size / per_entry)
      return "binary plist container out of range";
    for (uint64_t i = 0; i < head.length * per_entry; ++i) {
      const uint64_t ref = bytes::get_be_n(data.data() + head.pos + i * ref_size, ref_size);
      if (ref >= count) return "binary plist reference out of range";
      if (head.kind == 0xD && i < head.length)
        if (auto problem = key_problem(ref)) return problem;
      refs.push_back(ref);
    }
    return std::nullopt;
  };

  // Depth-first walk from the top object without recursion; each object's
  // depth and expanded node count are computed once.
  enum : uint8_t { VISIT_NEW, VISIT_OPEN, VISIT_DONE };
  std::vector<uint8_t> state(count, VISIT_NEW);
  std::vector<uint64_t> depth(count, 0);
  std::vector<uint64_t> nodes(count, 0);
  struct Frame {
    uint64_t index;
    std::vector<uint64_t> refs;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](uint64_t index) -> std::optional<std::string> {
    Frame frame{index, {}, 0};
    if (auto problem = children(index, frame.refs)) return problem;
    state[index] = VISIT_OPEN;
    stack.push_back(std::move(frame));
    if (stack.size() > max_depth) return "binary plist nested too deeply";
    return std::nullopt;
  };
  if (auto problem = open(top)) return problem;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.refs.size()) {
      const uint64_t child = frame.refs[frame.next++];
      if (state[child] == VISIT_OPEN) return "binary plist refers to itself";
      if (state[child] == VISIT_NEW)
        if (auto problem = open(child)) return problem;
      continue;
    }
    uint64_t frame_depth = 1;
    uint64_t frame_nodes = 1;
    for (uint64_t child : frame.refs) {
      frame_depth = std::max(frame_depth, depth[child] + 1);
      frame_nodes += nodes[child];
      if (frame_nodes > max_nodes) return "binary plist expands too far";
    }
    if (frame_depth > max_depth) return "binary plist nested too deeply";
    depth[frame.index] = frame_depth;
    nodes[frame.index] = frame_nodes;
    state[frame.index] = VISIT_DONE;
    stack.pop_back();
  }
  return std::nullopt;
}

}  // namespace tarvolo::ios
