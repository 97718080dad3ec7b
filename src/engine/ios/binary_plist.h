#pragma once
// Binary property-list details the system libplist (2.2) does not cover:
// writing objects in Apple's own order, and a structural check before its
// recursive parser is given untrusted bytes.

#include <plist/plist.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvolo::ios {

// Binary plist of `root` laid out as Apple's writer does: objects in
// pre-order with a dictionary's keys before its values, equal scalars
// written once, smallest integer, offset and reference widths. Integers are
// read as signed 64-bit values. Throws std::invalid_argument for a date or
// for text that is not UTF-8.
[[nodiscard]] std::string write_binary_plist(plist_t root);

// Why `data` must not reach libplist, or none when its object graph is sound:
// bplist00 header and trailer in range, every reference pointing at an
// object, no cycle, nesting at most `max_depth` and at most `max_nodes` nodes
// once shared objects are expanded into a tree (libplist copies them).
[[nodiscard]] std::optional<std::string> binary_plist_problem(std::string_view data,
                                                              size_t max_depth, size_t max_nodes);

}  // namespace tarvolo::ios
