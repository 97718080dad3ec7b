#include "engine/ios/dtx_stream_decoder.h"

namespace tarvolo::ios {

void DtxStreamDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<DtxMessage> DtxStreamDecoder::next() {
  if (failed_) throw DtxError("DTX stream already failed");
  try {
    for (;;) {
      bool progressed = false;
      auto message = step(progressed);
      if (message || !progressed) return message;
    }
  } catch (const DtxError&) {
    failed_ = true;
    buffer_.clear();
    partials_.clear();
    partial_bytes_ = 0;
    throw;
  }
}

// Consumes at most one fragment.
std::optional<DtxMessage> DtxStreamDecoder::step(bool& progressed) {
  const std::string_view pending = buffer_.pending();
  if (pending.size() < DTX_HEADER_SIZE) return std::nullopt;
  const DtxFragmentHeader header = decode_dtx_fragment_header(pending.substr(0, DTX_HEADER_SIZE));
  if (header.data_size > max_message_size_) throw DtxError("DTX message larger than allowed");

  if (header.count == 1) {
    if (pending.size() - DTX_HEADER_SIZE < header.data_size) return std::nullopt;
    const std::string_view body = pending.substr(DTX_HEADER_SIZE, header.data_size);
    DtxMessage message = decode_dtx_body(header, body);
    buffer_.consume(DTX_HEADER_SIZE + header.data_size);
    progressed = true;
    return message;
  }

  const Key key{header.identifier, header.conversation_index, header.channel_code};
  if (header.index == 0) {
    // The first of several fragments announces the total and carries no body.
    if (partials_.count(key)) throw DtxError("DTX message restarted before it ended");
    if (partials_.size() >= MAX_PARTIAL_MESSAGES)
      throw DtxError("too many unfinished DTX messages");
    partials_.emplace(key, Partial{header, 1, {}});
    buffer_.consume(DTX_HEADER_SIZE);
    progressed = true;
    return std::nullopt;
  }

  const auto it = partials_.find(key);
  if (it == partials_.end()) throw DtxError("DTX fragment without its first fragment");
  Partial& partial = it->second;
  if (header.index != partial.next_index || header.count != partial.first.count)
    throw DtxError("DTX fragments out of order");
  if (header.data_size > partial.first.data_size - partial.body.size())
    throw DtxError("DTX fragments exceed their announced size");
  if (partial_bytes_ + header.data_size > 2 * max_message_size_)
    throw DtxError("too much unfinished DTX data");
  if (pending.size() - DTX_HEADER_SIZE < header.data_size) return std::nullopt;

  partial.body.append(pending.substr(DTX_HEADER_SIZE, header.data_size));
  partial_bytes_ += header.data_size;
  buffer_.consume(DTX_HEADER_SIZE + header.data_size);
  progressed = true;
  if (++partial.next_index < header.count) return std::nullopt;

  if (partial.body.size() != partial.first.data_size)
    throw DtxError("DTX fragments fall short of their announced size");
  const Partial done = std::move(partial);
  partials_.erase(it);
  partial_bytes_ -= done.body.size();
  return decode_dtx_body(done.first, done.body);
}

}  // namespace tarvolo::ios
