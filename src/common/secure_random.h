#pragma once
// Cryptographically secure randomness (OpenSSL's generator).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvolo {

// Throws std::runtime_error when the system generator fails; callers never
// fall back to a weak source.
[[nodiscard]] std::vector<std::uint8_t> token_bytes(std::size_t count);
[[nodiscard]] std::string token_hex(std::size_t byte_count);      // 2 lower-case digits a byte
[[nodiscard]] std::string token_urlsafe(std::size_t byte_count);  // URL-safe Base64, no padding
[[nodiscard]] std::uint64_t random_below(std::uint64_t bound);    // uniform in [0, bound)
[[nodiscard]] double random_unit();                               // uniform in [0, 1)

[[nodiscard]] std::string base64url_encode(const std::uint8_t* data, std::size_t size);

}  // namespace tarvolo
