/*
 * Turns numbers into text. format_double gives the shortest round-trip digits in a fixed or
 * exponent form, and format_thousands groups digits with commas.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarvolo {

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  // Example: 121.5654 gives "1.215654e+02", so the digits are "1215654" with exponent 2.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);

  std::string out;
  // Exponents -4 to 15 print in fixed form. Example: exponent 2 puts the point after three digits,
  // giving "121.5654", and 25.0 ("2.5e+01", exponent 1) pads to "25.0".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // Example: 0.001 has exponent -3, giving "0." plus two zeros plus "1".
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return sign + out;
  }
  // Outside that range: 5e-05 prints as "5e-05" and 1e16 as "1e+16", with at least two exponent
  // digits.
  out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + out + exp_text;
}

std::string format_thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Inserts a comma before every third digit counted from the right. Example: 50000 gives
    // "50,000".
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return value < 0 ? "-" + out : out;
}

}  // namespace tarvolo
