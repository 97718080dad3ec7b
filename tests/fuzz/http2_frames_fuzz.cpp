// libFuzzer target: HTTP/2 frames from the device through the RemoteXPC
// stream bookkeeping, split into reads of varying size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/ios/http2_framing.h"
#include "engine/ios/remote_xpc_streams.h"

using namespace tarvolo::ios;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Read size comes from the first byte, 1 to 97: a first byte of 100 gives 100 % 97 + 1 = 4.
  const size_t chunk = size ? 1 + data[0] % 97 : 1;

  RemoteXpcStreams streams({16384, 256 * 1024, 8});
  (void)streams.open();
  try {
    // Outgoing frames are taken after each read so they do not pile up over the run.
    for (size_t at = 0; at < size; at += chunk) {
      streams.receive(bytes.substr(at, chunk));
      // Each message is sent back on its own stream, exercising the send path against whatever
      // state the input left.
      while (auto message = streams.next_message()) {
        try {
          (void)streams.send(message->stream_id, message->message);
        } catch (const Http2Error&) {
        }
      }
      (void)streams.take_outgoing();
    }
  } catch (const Http2Error&) {
  } catch (const XpcError&) {
  }

  // A second pass gives the whole input to the bare frame decoder in one feed, without stream
  // bookkeeping.
  Http2FrameDecoder decoder;
  try {
    decoder.feed(bytes);
    while (auto frame = decoder.next()) {
      try {
        // Only settings, window update and data frames have payload decoders here; other types are
        // just written again.
        switch (static_cast<Http2FrameType>(frame->type)) {
          case Http2FrameType::settings:
            (void)decode_http2_settings(*frame);
            break;
          case Http2FrameType::window_update:
            (void)decode_http2_window_update(*frame);
            break;
          case Http2FrameType::data:
            (void)http2_data_of(*frame);
            break;
          default:
            break;
        }
      } catch (const Http2Error&) {
      }
      // Any frame that decodes can be written again.
      (void)encode_http2_frame(*frame);
    }
  } catch (const Http2Error&) {
  }
  return 0;
}
