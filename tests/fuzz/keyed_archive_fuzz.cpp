// libFuzzer target: NSKeyedArchiver decoding of untrusted binary plists.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/ios/ns_keyed_archiver.h"

using namespace tarvolo::ios;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)decode_keyed_archive_top(bytes);
    const ArchiveValue root = decode_keyed_archive(bytes);
    // What decodes and can be archived again must read back the same.
    std::string encoded;
    try {
      encoded = encode_keyed_archive(root);
    } catch (const ArchiveError&) {
      return 0;  // holds an instance of a class only decoded
    }
    if (encode_keyed_archive(decode_keyed_archive(encoded)) != encoded) std::abort();
  } catch (const ArchiveError&) {
  }
  return 0;
}
