#pragma once
// What the maker's publishing tool (tarvolo-data-publish) does: check a folder
// of runtime data files with the application's own validators, write the
// signed manifest.json for them, and verify a published folder.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarvolo {

// Validates whichever runtime data files the folder holds. Returns one line
// per problem, "{file}: {message}"; `checked` receives the names looked at.
[[nodiscard]] std::vector<std::string> check_runtime_data_folder(
    const std::filesystem::path& folder, std::vector<std::string>* checked = nullptr);

// Validates all five files and writes folder/manifest.json, each file's URL
// being base_url + "/" + name, signed with the PEM private key (EC P-256).
// Throws DataUpdateError. Returns the manifest written.
nlohmann::ordered_json publish_runtime_data(const std::filesystem::path& folder,
                                            const std::string& data_version,
                                            const std::string& base_url,
                                            const std::string& private_key_pem,
                                            const std::string& generated_at,
                                            const std::vector<std::string>& trusted_hosts);

// Checks folder/manifest.json against the public key and the files beside it
// (size, SHA-256, content). Returns one line per problem.
[[nodiscard]] std::vector<std::string> verify_published_folder(
    const std::filesystem::path& folder, const std::string& public_key_pem,
    const std::vector<std::string>& trusted_hosts);

// DER ECDSA/SHA-256 signature of `message`; throws DataUpdateError.
[[nodiscard]] std::string sign_ecdsa_sha256(const std::string& private_key_pem,
                                            const std::string& message);

}  // namespace tarvolo
