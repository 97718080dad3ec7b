#pragma once
// Length of UTF-8 text in characters, as the catalog limits count it.

#include <cstddef>
#include <string_view>

namespace tarvolo {

// Number of code points; an ill-formed byte counts as one.
[[nodiscard]] std::size_t utf8_length(std::string_view text);

}  // namespace tarvolo
