#pragma once

#include <string>

namespace tarvolo {

// Shortest text that reads back to the same double, in the form device
// commands expect: 25.0, 121.5654, 5e-05, 1e+16, nan, inf.
[[nodiscard]] std::string format_double(double value);

// Whole number with a comma every three digits: 50000 -> "50,000".
[[nodiscard]] std::string format_thousands(long long value);

}  // namespace tarvolo
