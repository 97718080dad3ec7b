#pragma once
// NSKeyedArchiver archives (binary plists) as DTX messages carry them: the
// selector and return values, and the buffers of the auxiliary arguments.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ios/variant_value.h"

namespace tarvolo::ios {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Archives above this size are refused before parsing.
inline constexpr size_t MAX_ARCHIVE_SIZE = 2 * 1024 * 1024;

class ArchiveValue;
struct ArchiveEntry;

struct ArchiveNil {  // nil, the archive's "$null"
  bool operator==(const ArchiveNil&) const = default;
};
struct ArchiveNull {  // an NSNull instance
  bool operator==(const ArchiveNull&) const = default;
};
struct ArchiveData {
  std::string bytes;
  bool operator==(const ArchiveData&) const = default;
};
// NSArray, NSSet, NSOrderedSet and their mutable forms.
using ArchiveArray = std::vector<ArchiveValue>;
// NSDictionary with string keys, in archive order.
using ArchiveDictionary = std::vector<ArchiveEntry>;
// An instance of any other class, its fields as archived.
struct ArchiveObject {
  std::string class_name;
  std::vector<ArchiveEntry> fields;
  bool operator==(const ArchiveObject& other) const;
};

class ArchiveValue
    : public VariantValue<ArchiveNil, ArchiveNull, bool, int64_t, double, std::string, ArchiveData,
                          ArchiveArray, ArchiveDictionary, ArchiveObject> {
 public:
  using VariantValue::VariantValue;
  // Value under `key` of a dictionary or field of an object, else null.
  [[nodiscard]] const ArchiveValue* find(std::string_view key) const;
};

struct ArchiveEntry {
  std::string key;
  ArchiveValue value;
  bool operator==(const ArchiveEntry&) const = default;
};

// Binary plist archive with `value` under the top key "root". Throws
// ArchiveError for an ArchiveObject, which is decoded only.
[[nodiscard]] std::string encode_keyed_archive(const ArchiveValue& value);

// The root object: top key "root", else "$0". Throws ArchiveError.
[[nodiscard]] ArchiveValue decode_keyed_archive(std::string_view bytes);
// Every top-level entry, in archive order.
[[nodiscard]] std::vector<ArchiveEntry> decode_keyed_archive_top(std::string_view bytes);

}  // namespace tarvolo::ios
