// libFuzzer target for the runtime-data manifest parser and the downloaded-file
// validators (everything a hostile update server could send). Built and run by
// scripts/fuzz runtime_manifest.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "data/airport_catalog.h"
#include "data/data_update.h"
#include "data/poi_tag_catalog.h"
#include "data/runtime_manifest.h"

namespace {

// Any P-256 key: signatures never verify, but every step before them runs.
constexpr const char* PUBLIC_KEY =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEGrQkFYl25bOXA3yOvAOzaVB2nE0d\n"
    "kZTxtImAsgXlXZMoX0hCrfcdlzrZ3A7sgSUja5P9Szu1DuF0g1F2glU5lg==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto payload = nlohmann::ordered_json::parse(text, nullptr, false);
  if (payload.is_discarded()) return 0;
  try {
    (void)tarvolo::parse_runtime_manifest(payload, PUBLIC_KEY, {"dl.tarvolo.test"});
  } catch (const tarvolo::DataUpdateError&) {
  }
  for (const char* name : tarvolo::RUNTIME_DATA_FILES) {
    try {
      tarvolo::validate_runtime_data_payload(name, payload);
    } catch (const tarvolo::DataUpdateError&) {
    }
  }
  try {
    (void)tarvolo::build_luggage_tag_selector_catalog(payload);
  } catch (const tarvolo::AirportCatalogError&) {
  }
  std::string decoded;
  if (payload.is_string()) (void)tarvolo::base64_decode_strict(payload.get<std::string>(), decoded);
  return 0;
}
