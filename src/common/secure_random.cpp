#include "common/secure_random.h"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace tarvolo {

std::vector<std::uint8_t> token_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string token_hex(std::size_t byte_count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(byte_count * 2);
  for (std::uint8_t b : token_bytes(byte_count)) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

std::string base64url_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  if (size - i == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
  } else if (size - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
  }
  return out;
}

std::string token_urlsafe(std::size_t byte_count) {
  auto bytes = token_bytes(byte_count);
  return base64url_encode(bytes.data(), bytes.size());
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("random_below needs a positive bound");
  // Rejection sampling keeps the result unbiased.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  while (true) {
    std::uint64_t v = 0;
    auto bytes = token_bytes(sizeof v);
    for (auto b : bytes) v = (v << 8) | b;
    if (v < limit) return v % bound;
  }
}

double random_unit() {
  return static_cast<double>(random_below(std::uint64_t{1} << 53)) / 9007199254740992.0;
}

}  // namespace tarvolo
