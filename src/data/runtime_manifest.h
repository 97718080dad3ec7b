#pragma once
// The signed runtime-data manifest and the validation of downloaded files.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarvolo {

struct ManifestFile {
  std::string name;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

struct RuntimeDataManifest {
  std::string data_version;
  std::string generated_at;
  std::vector<ManifestFile> files;  // in manifest order
  std::string signature;            // Base64 of a DER ECDSA signature
};

// Checks shape, limits, URLs (against `trusted_hosts`) and the signature
// (against the PEM public key). Throws DataUpdateError.
[[nodiscard]] RuntimeDataManifest parse_runtime_manifest(
    const nlohmann::ordered_json& payload, const std::string& public_key_pem,
    const std::vector<std::string>& trusted_hosts);

// The bytes the signature covers: fixed header lines, then one line per file
// in name order; LF after every line.
[[nodiscard]] std::string _manifest_signature_input(const RuntimeDataManifest& manifest);

// The manifest as stored beside an accepted version.
[[nodiscard]] nlohmann::ordered_json manifest_to_json(const RuntimeDataManifest& manifest);

// Checks a downloaded file's content by its name. Throws DataUpdateError.
void validate_runtime_data_payload(const std::string& name, const nlohmann::ordered_json& payload);
// The same checks and messages for the file's text, read as a stream: a
// large file is never held as one tree. Text that is not JSON reports
// "<name> 不是有效的 UTF-8 JSON。".
void validate_runtime_data_stream(const std::string& name, std::istream& in);
void validate_runtime_data_file(const std::string& name, const std::filesystem::path& path);

// Strict standard Base64 (padding required, nothing outside the alphabet).
[[nodiscard]] bool base64_decode_strict(const std::string& text, std::string& out);
[[nodiscard]] std::string base64_encode(const std::string& bytes);
// Verifies an ECDSA/SHA-256 DER signature; throws DataUpdateError for a key
// that is not an EC key, returns false for anything else that fails.
[[nodiscard]] bool verify_ecdsa_sha256(const std::string& public_key_pem,
                                       const std::string& message,
                                       const std::string& der_signature);
// Lower-case hex SHA-256.
[[nodiscard]] std::string sha256_hex(const std::string& bytes);

}  // namespace tarvolo
