#include "data/data_publish.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/atomic_json.h"
#include "data/data_update.h"
#include "data/runtime_manifest.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The problem with one file's content, or empty.
std::string content_problem(const std::string& name, const std::string& bytes) {
  const Json payload = Json::parse(bytes, nullptr, false);
  if (payload.is_discarded()) return name + " 不是有效的 UTF-8 JSON。";
  try {
    validate_runtime_data_payload(name, payload);
  } catch (const DataUpdateError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

std::vector<std::string> check_runtime_data_folder(const fs::path& folder,
                                                   std::vector<std::string>* checked) {
  std::vector<std::string> problems;
  for (const char* name : RUNTIME_DATA_FILES) {
    const fs::path path = folder / name;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (checked) checked->emplace_back(name);
    auto bytes = read_bytes(path);
    if (!bytes) {
      problems.push_back(std::string(name) + ": cannot read " + path.string());
      continue;
    }
    if (auto problem = content_problem(name, *bytes); !problem.empty())
      problems.push_back(std::string(name) + ": " + problem);
  }
  return problems;
}

std::string sign_ecdsa_sha256(const std::string& private_key_pem, const std::string& message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
    throw DataUpdateError("私鑰不是 EC P-256 PEM。");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw DataUpdateError("簽章失敗。");
  std::string der(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw DataUpdateError("簽章失敗。");
  der.resize(length);
  return der;
}

Json publish_runtime_data(const fs::path& folder, const std::string& data_version,
                          const std::string& base_url, const std::string& private_key_pem,
                          const std::string& generated_at,
                          const std::vector<std::string>& trusted_hosts) {
  if (!is_data_version(data_version)) throw DataUpdateError("資料版本格式無效。");
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  RuntimeDataManifest manifest{data_version, generated_at, {}, ""};
  std::string problems;
  for (const char* name : RUNTIME_DATA_FILES) {
    auto bytes = read_bytes(folder / name);
    if (!bytes) {
      problems += std::string(name) + ": 找不到檔案\n";
      continue;
    }
    if (auto problem = content_problem(name, *bytes); !problem.empty())
      problems += std::string(name) + ": " + problem + "\n";
    const std::string url = base + "/" + name;
    _validate_https_url(url, trusted_hosts);
    manifest.files.push_back({name, url, sha256_hex(*bytes), bytes->size()});
  }
  if (!problems.empty()) throw DataUpdateError(problems.substr(0, problems.size() - 1));
  manifest.signature =
      base64_encode(sign_ecdsa_sha256(private_key_pem, _manifest_signature_input(manifest)));
  const Json out = manifest_to_json(manifest);
  // Re-read as the application would, so a bad size or key fails here, not on users' machines.
  std::string public_pem;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())),
        &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out_bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(out_bio.get(), key.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out_bio.get(), &data);
    public_pem.assign(data, static_cast<std::size_t>(n));
  }
  (void)parse_runtime_manifest(out, public_pem, trusted_hosts);
  write_json_atomic(folder / "manifest.json", out, AtomicJsonOptions{true, true, 2, std::nullopt});
  return out;
}

std::vector<std::string> verify_published_folder(const fs::path& folder,
                                                 const std::string& public_key_pem,
                                                 const std::vector<std::string>& trusted_hosts) {
  auto text = read_bytes(folder / "manifest.json");
  if (!text) return {"manifest.json: 找不到檔案"};
  const Json payload = Json::parse(*text, nullptr, false);
  if (payload.is_discarded()) return {"manifest.json: 資料 manifest 不是有效的 UTF-8 JSON。"};
  RuntimeDataManifest manifest;
  try {
    manifest = parse_runtime_manifest(payload, public_key_pem, trusted_hosts);
  } catch (const DataUpdateError& e) {
    return {std::string("manifest.json: ") + e.what()};
  }
  std::vector<std::string> problems;
  for (const ManifestFile& file : manifest.files) {
    auto bytes = read_bytes(folder / file.name);
    if (!bytes) {
      problems.push_back(file.name + ": 找不到檔案");
    } else if (bytes->size() != file.size) {
      problems.push_back(file.name + ": " + file.name + " 下載不完整（" +
                         std::to_string(bytes->size()) + "/" + std::to_string(file.size) +
                         " bytes）。");
    } else if (sha256_hex(*bytes) != file.sha256) {
      problems.push_back(file.name + ": " + file.name + " 的 SHA-256 驗證失敗。");
    } else if (auto problem = content_problem(file.name, *bytes); !problem.empty()) {
      problems.push_back(file.name + ": " + problem);
    }
  }
  return problems;
}

}  // namespace tarvolo
