// libFuzzer target for the validator that reads downloaded runtime-data files
// as a stream: for any text it must accept what nlohmann's parser accepts and
// give, for every file name, the message the validator of the parsed tree
// gives. Built and run by scripts/fuzz runtime_data_stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "data/data_update.h"
#include "data/json_stream.h"
#include "data/runtime_manifest.h"

namespace {

using Json = nlohmann::ordered_json;

std::string tree_message(const std::string& name, const Json& payload) {
  if (payload.is_discarded()) return name + " 不是有效的 UTF-8 JSON。";
  try {
    tarvolo::validate_runtime_data_payload(name, payload);
    return "";
  } catch (const tarvolo::DataUpdateError& e) {
    return e.what();
  }
}

std::string stream_message(const std::string& name, const std::string& text) {
  std::istringstream in(text);
  try {
    tarvolo::validate_runtime_data_stream(name, in);
    return "";
  } catch (const tarvolo::DataUpdateError& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json payload = Json::parse(text, nullptr, false);

  std::istringstream in(text);
  const tarvolo::JsonKeepRule whole(tarvolo::JsonKeepRule::Mode::whole);
  bool read = true;
  try {
    if (tarvolo::read_pruned_json(in, whole) != payload) std::abort();
  } catch (const tarvolo::JsonStreamError&) {
    read = false;
  }
  if (read == payload.is_discarded()) std::abort();

  for (const char* name : tarvolo::RUNTIME_DATA_FILES) {
    const std::string expected = tree_message(name, payload);
    const std::string got = stream_message(name, text);
    if (got != expected) {
      std::fprintf(stderr, "%s: tree \"%s\", stream \"%s\"\n", name, expected.c_str(), got.c_str());
      std::abort();
    }
  }
  return 0;
}
