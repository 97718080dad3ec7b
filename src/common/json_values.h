#pragma once
// Reading numbers and members out of parsed JSON the lenient way the API does.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tarvolo {

using Json = nlohmann::ordered_json;

// A decimal number with optional sign, fraction and exponent, or nan/inf/infinity,
// surrounded by optional ASCII white space.
[[nodiscard]] std::optional<double> parse_decimal_text(std::string_view text);
// JSON numbers, booleans and texts holding a decimal number; nothing otherwise.
[[nodiscard]] std::optional<double> json_number(const Json* value);
// Member lookup that treats anything but an object as empty.
[[nodiscard]] const Json* json_member(const Json& object, const char* key);
// Python-like truth of a JSON value: absent, null, false, 0, "", [] and {} are false.
[[nodiscard]] bool json_truthy(const Json* value);

}  // namespace tarvolo
