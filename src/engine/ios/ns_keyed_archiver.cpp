#include "engine/ios/ns_keyed_archiver.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "engine/ios/binary_plist.h"

namespace tarvolo::ios {
namespace {

constexpr int MAX_DEPTH = 64;
constexpr size_t MAX_PLIST_DEPTH = 32;

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// ---- encoding ----

class Encoder {
 public:
  Encoder() : objects_(plist_new_array()) {
    plist_array_append_item(objects_.get(), plist_new_string("$null"));
  }

  uint64_t add(const ArchiveValue& value, int depth) {
    if (depth > MAX_DEPTH) throw ArchiveError("archive nested too deeply");
    const auto& v = value.storage();
    if (std::holds_alternative<ArchiveNil>(v)) return 0;
    if (const auto* s = std::get_if<std::string>(&v)) return add_string(*s);
    if (const auto* b = std::get_if<bool>(&v)) return append(plist_new_bool(*b));
    if (const auto* i = std::get_if<int64_t>(&v))
      return append(plist_new_uint(static_cast<uint64_t>(*i)));
    if (const auto* d = std::get_if<double>(&v)) return append(plist_new_real(*d));
    if (const auto* data = std::get_if<ArchiveData>(&v))
      return append(plist_new_data(data->bytes.data(), data->bytes.size()));
    if (std::holds_alternative<ArchiveNull>(v)) {
      plist_t object = plist_new_dict();
      const uint64_t index = append(object);
      plist_dict_set_item(object, "$class", plist_new_uid(add_class("NSNull")));
      return index;
    }
    if (const auto* array = std::get_if<ArchiveArray>(&v)) {
      plist_t object = plist_new_dict();
      const uint64_t index = append(object);
      // Containers are attached before they are filled so a throw leaks nothing.
      plist_t refs = plist_new_array();
      plist_dict_set_item(object, "NS.objects", refs);
      for (const auto& item : *array)
        plist_array_append_item(refs, plist_new_uid(add(item, depth + 1)));
      plist_dict_set_item(object, "$class", plist_new_uid(add_class("NSArray")));
      return index;
    }
    if (const auto* dict = std::get_if<ArchiveDictionary>(&v)) {
      plist_t object = plist_new_dict();
      const uint64_t index = append(object);
      plist_t keys = plist_new_array();
      plist_dict_set_item(object, "NS.keys", keys);
      plist_t values = plist_new_array();
      plist_dict_set_item(object, "NS.objects", values);
      for (const auto& entry : *dict)
        plist_array_append_item(keys, plist_new_uid(add_string(entry.key)));
      for (const auto& entry : *dict)
        plist_array_append_item(values, plist_new_uid(add(entry.value, depth + 1)));
      plist_dict_set_item(object, "$class", plist_new_uid(add_class("NSDictionary")));
      return index;
    }
    const auto& object = std::get<ArchiveObject>(v);
    throw ArchiveError("cannot archive an instance of " + object.class_name);
  }

  std::string finish(uint64_t root) {
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t top_refs = plist_new_dict();
    plist_dict_set_item(top_refs, "root", plist_new_uid(root));
    plist_dict_set_item(top.get(), "$top", top_refs);
    plist_dict_set_item(top.get(), "$objects", objects_.release());
    try {
      return write_binary_plist(top.get());
    } catch (const std::invalid_argument& e) {
      throw ArchiveError(e.what());
    }
  }

 private:
  uint64_t append(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return plist_array_get_size(objects_.get()) - 1;
  }
  uint64_t add_string(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw ArchiveError("archived text contains a NUL");
    if (auto it = strings_.find(text); it != strings_.end()) return it->second;
    const uint64_t index = append(plist_new_string(text.c_str()));
    strings_.emplace(text, index);
    return index;
  }
  uint64_t add_class(const std::string& name) {
    if (auto it = classes_.find(name); it != classes_.end()) return it->second;
    plist_t info = plist_new_dict();
    const uint64_t index = append(info);
    plist_dict_set_item(info, "$classname", plist_new_string(name.c_str()));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(name.c_str()));
    plist_array_append_item(chain, plist_new_string("NSObject"));
    plist_dict_set_item(info, "$classes", chain);
    classes_.emplace(name, index);
    return index;
  }

  PlistPtr objects_;
  std::map<std::string, uint64_t> strings_;
  std::map<std::string, uint64_t> classes_;
};

// ---- decoding ----

std::string string_of(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, length) : std::string();
}

std::optional<std::string> string_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  return string_of(node);
}

// A reference: a UID, or the {"CF$UID": n} dictionary that stands for one in
// the XML form of an archive.
std::optional<uint64_t> uid_of(plist_t node) {
  uint64_t value = 0;
  if (plist_get_node_type(node) == PLIST_UID) {
    plist_get_uid_val(node, &value);
    return value;
  }
  if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1) {
    plist_t inner = plist_dict_get_item(node, "CF$UID");
    if (inner && plist_get_node_type(inner) == PLIST_UINT) {
      plist_get_uint_val(inner, &value);
      return value;
    }
  }
  return std::nullopt;
}

template <typename Visit>
void for_each_entry(plist_t dict, Visit visit) {
  plist_dict_iter raw_it = nullptr;
  plist_dict_new_iter(dict, &raw_it);
  const std::unique_ptr<void, decltype(&std::free)> it(raw_it, &std::free);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it.get(), &key, &value);
    if (!key) break;
    const std::unique_ptr<char, decltype(&std::free)> owned(key, &std::free);
    visit(std::string(key), value);
  }
}

class Decoder {
 public:
  Decoder(plist_t objects, size_t archive_size)
      : objects_(objects),
        count_(plist_array_get_size(objects)),
        open_(count_, false),
        nodes_left_(count_ * 8 + 1024),
        bytes_left_(archive_size * 4 + 4096) {}

  ArchiveValue reference(uint64_t uid, int depth) {
    if (uid >= count_) throw ArchiveError("archive reference out of range");
    if (uid == 0) return ArchiveNil{};
    if (open_[uid]) throw ArchiveError("archive refers to itself");
    open_[uid] = true;
    ArchiveValue value =
        object(plist_array_get_item(objects_, static_cast<uint32_t>(uid)), depth + 1);
    open_[uid] = false;
    return value;
  }

  // A field or collection member: a reference or an inline plist value.
  ArchiveValue field(plist_t node, int depth) {
    if (auto uid = uid_of(node)) return reference(*uid, depth);
    return object(node, depth + 1);
  }

 private:
  void spend(size_t bytes) {
    if (nodes_left_ == 0 || bytes > bytes_left_)
      throw ArchiveError("archive expands far beyond its size");
    --nodes_left_;
    bytes_left_ -= bytes;
  }

  ArchiveValue object(plist_t node, int depth) {
    if (depth > MAX_DEPTH) throw ArchiveError("archive nested too deeply");
    spend(0);
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN:
        return plist_bool_val_is_true(node) != 0;
      case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return static_cast<int64_t>(value);
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
      }
      case PLIST_STRING: {
        std::string text = string_of(node);
        spend(text.size());
        return text;
      }
      case PLIST_DATA: {
        uint64_t length = 0;
        const char* data = plist_get_data_ptr(node, &length);
        spend(length);
        return ArchiveData{std::string(data, length)};
      }
      case PLIST_ARRAY: {
        ArchiveArray array;
        const uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i)
          array.push_back(field(plist_array_get_item(node, i), depth));
        return array;
      }
      case PLIST_DICT:
        return instance(node, depth);
      default:
        throw ArchiveError("unsupported value in archive");
    }
  }

  ArchiveValue instance(plist_t node, int depth) {
    plist_t class_ref = plist_dict_get_item(node, "$class");
    if (!class_ref) {  // a plain dictionary inside the archive
      ArchiveDictionary dict;
      for_each_entry(node, [&](std::string key, plist_t value) {
        dict.push_back({std::move(key), field(value, depth)});
      });
      return dict;
    }
    const auto class_uid = uid_of(class_ref);
    if (!class_uid || *class_uid == 0 || *class_uid >= count_)
      throw ArchiveError("bad class reference in archive");
    plist_t info = plist_array_get_item(objects_, static_cast<uint32_t>(*class_uid));
    if (plist_get_node_type(info) != PLIST_DICT) throw ArchiveError("bad class in archive");
    const auto class_name = string_item(info, "$classname");
    if (!class_name) throw ArchiveError("archived class without a name");
    std::vector<std::string> chain{*class_name};
    if (plist_t classes = plist_dict_get_item(info, "$classes");
        classes && plist_get_node_type(classes) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(classes); ++i) {
        plist_t name = plist_array_get_item(classes, i);
        if (plist_get_node_type(name) == PLIST_STRING) chain.push_back(string_of(name));
      }
    }
    auto is_a = [&](const char* name) {
      return std::find(chain.begin(), chain.end(), name) != chain.end();
    };
    auto array_item = [&](const char* key) -> plist_t {
      plist_t items = plist_dict_get_item(node, key);
      return items && plist_get_node_type(items) == PLIST_ARRAY ? items : nullptr;
    };

    if (is_a("NSNull")) return ArchiveNull{};
    if (is_a("NSDictionary")) {
      plist_t keys = array_item("NS.keys");
      plist_t values = array_item("NS.objects");
      if (!keys || !values || plist_array_get_size(keys) != plist_array_get_size(values))
        throw ArchiveError("malformed archived dictionary");
      ArchiveDictionary dict;
      for (uint32_t i = 0; i < plist_array_get_size(keys); ++i) {
        ArchiveValue key = field(plist_array_get_item(keys, i), depth);
        const auto* text = key.get_if<std::string>();
        if (!text) throw ArchiveError("archived dictionary key is not a string");
        dict.push_back({*text, field(plist_array_get_item(values, i), depth)});
      }
      return dict;
    }
    if (is_a("NSArray") || is_a("NSSet") || is_a("NSOrderedSet")) {
      plist_t items = array_item("NS.objects");
      if (!items) throw ArchiveError("malformed archived " + *class_name);
      ArchiveArray array;
      for (uint32_t i = 0; i < plist_array_get_size(items); ++i)
        array.push_back(field(plist_array_get_item(items, i), depth));
      return array;
    }
    if (is_a("NSString")) {
      plist_t text = plist_dict_get_item(node, "NS.string");
      if (!text) text = plist_dict_get_item(node, "NS.bytes");
      if (!text) throw ArchiveError("malformed archived string");
      ArchiveValue value = field(text, depth);
      if (const auto* bytes = value.get_if<ArchiveData>()) return bytes->bytes;
      if (!value.is<std::string>()) throw ArchiveError("malformed archived string");
      return value;
    }
    if (is_a("NSData")) {
      plist_t data = plist_dict_get_item(node, "NS.data");
      if (!data) throw ArchiveError("malformed archived data");
      ArchiveValue value = field(data, depth);
      if (!value.is<ArchiveData>()) throw ArchiveError("malformed archived data");
      return value;
    }
    ArchiveObject object{*class_name, {}};
    for_each_entry(node, [&](std::string key, plist_t value) {
      if (key != "$class") object.fields.push_back({std::move(key), field(value, depth)});
    });
    return object;
  }

  plist_t objects_;
  size_t count_;
  std::vector<bool> open_;
  size_t nodes_left_;
  size_t bytes_left_;
};

template <typename Visit>
void decode_top(std::string_view bytes, Visit visit) {
  if (bytes.size() > MAX_ARCHIVE_SIZE) throw ArchiveError("archive too large");
  if (auto problem = binary_plist_problem(bytes, MAX_PLIST_DEPTH, bytes.size() + 64))
    throw ArchiveError(*problem);
  plist_t raw = nullptr;
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(raw) != PLIST_DICT) throw ArchiveError("not a keyed archive");
  if (string_item(raw, "$archiver") != "NSKeyedArchiver") throw ArchiveError("not a keyed archive");
  plist_t objects = plist_dict_get_item(raw, "$objects");
  plist_t top = plist_dict_get_item(raw, "$top");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top ||
      plist_get_node_type(top) != PLIST_DICT || plist_array_get_size(objects) == 0)
    throw ArchiveError("keyed archive without objects");
  Decoder decoder(objects, bytes.size());
  for_each_entry(top, [&](std::string key, plist_t value) {
    const auto uid = uid_of(value);
    if (!uid) throw ArchiveError("top entry of the archive is not a reference");
    visit(std::move(key), [&decoder, uid] { return decoder.reference(*uid, 0); });
  });
}

}  // namespace

bool ArchiveObject::operator==(const ArchiveObject& other) const {
  return class_name == other.class_name && fields == other.fields;
}

const ArchiveValue* ArchiveValue::find(std::string_view key) const {
  const std::vector<ArchiveEntry>* entries = std::get_if<ArchiveDictionary>(&storage_);
  if (const auto* object = std::get_if<ArchiveObject>(&storage_)) entries = &object->fields;
  if (entries)
    for (const auto& entry : *entries)
      if (entry.key == key) return &entry.value;
  return nullptr;
}

std::string encode_keyed_archive(const ArchiveValue& value) {
  Encoder encoder;
  const uint64_t root = encoder.add(value, 0);
  return encoder.finish(root);
}

std::vector<ArchiveEntry> decode_keyed_archive_top(std::string_view bytes) {
  std::vector<ArchiveEntry> entries;
  decode_top(bytes, [&](std::string key, auto decode) {
    entries.push_back({std::move(key), decode()});
  });
  return entries;
}

ArchiveValue decode_keyed_archive(std::string_view bytes) {
  std::optional<ArchiveValue> root;
  std::optional<ArchiveValue> first_numbered;
  decode_top(bytes, [&](const std::string& key, auto decode) {
    if (key == "root")
      root = decode();
    else if (key == "$0")
      first_numbered = decode();
  });
  if (root) return *root;
  if (first_numbered) return *first_numbered;
  throw ArchiveError("keyed archive without a root object");
}

}  // namespace tarvolo::ios
