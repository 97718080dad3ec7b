// libFuzzer target: the DTX stream decoder, with every archive it yields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/ios/dtx_codec.h"
#include "engine/ios/dtx_stream_decoder.h"
#include "engine/ios/ns_keyed_archiver.h"

using namespace tarvolo::ios;

namespace {

// Malformed archives are expected input; only crashes and sanitizer reports count as failures.
void try_archive(const std::string& bytes) {
  try {
    (void)decode_keyed_archive(bytes);
  } catch (const ArchiveError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DtxStreamDecoder decoder(1024 * 1024);
  // The first byte sets the read size, 1 to 64 bytes: a first byte of 200 gives 200 % 64 + 1 = 9.
  const size_t chunk = size ? 1 + data[0] % 64 : 1;
  try {
    for (size_t at = 0; at < size; at += chunk) {
      decoder.feed(bytes.substr(at, chunk));
      // Complete messages are drained after each read, so messages split across reads are
      // exercised too.
      while (auto message = decoder.next()) {
        try_archive(message->payload);
        for (const auto& entry : message->aux)
          if (const auto* buffer = std::get_if<DtxBuffer>(&entry.value)) try_archive(buffer->bytes);
        // A decoded message encodes to one that decodes back the same.
        DtxStreamDecoder again;
        again.feed(encode_dtx_message(*message));
        const auto copy = again.next();
        // Encodings are compared, not messages, so a missing copy or any difference in what
        // encodes aborts.
        if (!copy || encode_dtx_message(*copy) != encode_dtx_message(*message)) std::abort();
      }
    }
  } catch (const DtxError&) {
  }
  return 0;
}
