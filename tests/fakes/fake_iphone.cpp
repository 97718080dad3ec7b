#include "fakes/fake_iphone.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/ios/byte_io.h"
#include "engine/ios/dtx_stream_decoder.h"
#include "engine/ios/http2_framing.h"
#include "engine/ios/image_mounter.h"
#include "engine/ios/lockdown_messages.h"
#include "engine/ios/remote_xpc_streams.h"
#include "engine/ios/tcp_stream.h"
#include "engine/ios/xpc_message_stream.h"

namespace tarvolo::test {
namespace {

using namespace std::chrono_literals;
using ios::ByteStream;
using ios::StreamError;

// Every receive waits at most this long, so server loops notice the stop flag within about 50 ms
// and shutdown stays quick.
constexpr auto SLICE = 50ms;
// Bounds how long any single send may block a server thread.
constexpr auto SEND_TIMEOUT = 2000ms;

// Bytes from `stream` until `stop`; empty when the slice passed.
std::string read_some(ByteStream& stream) { return stream.receive(65536, SLICE); }

// ---- RSD ----------------------------------------------------------------

uint8_t type_of(ios::Http2FrameType type) { return static_cast<uint8_t>(type); }

// Builds the RSD handshake body: device properties taken from the options, and a service table
// whose entries depend on what this peer currently offers.
ios::XpcValue handshake_reply(const FakePeerOptions& options, uint16_t dtx_port,
                              uint16_t mounter_port) {
  using ios::XpcDictionary;
  using ios::XpcValue;
  XpcDictionary services;
  services.push_back({"com.apple.mobile.lockdown.remote.trusted",
                      XpcValue(XpcDictionary{{"Port", XpcValue(std::string("49152"))}})});
  // The DTX hub is listed when the options ask for it, or once the shared mounter state reports an
  // image mounted; a successful MountImage therefore makes it appear in the next connection's
  // handshake.
  if (options.offer_dtx_service || (options.mounter && options.mounter->is_mounted()))
    services.push_back({"com.apple.instruments.dtservicehub",
                        XpcValue(XpcDictionary{{"Port", XpcValue(std::to_string(dtx_port))},
                                               {"Properties", XpcValue(XpcDictionary{})}})});
  // A zero mounter port leaves the image mounter shim out of the table.
  if (mounter_port)
    services.push_back({std::string(ios::IMAGE_MOUNTER_SHIM_SERVICE),
                        XpcValue(XpcDictionary{{"Port", XpcValue(std::to_string(mounter_port))}})});
  // 70000 does not fit a 16-bit port, so clients meet one entry they cannot use.
  services.push_back(
      {"com.apple.bad.port", XpcValue(XpcDictionary{{"Port", XpcValue(std::string("70000"))}})});
  XpcDictionary properties{{"UniqueDeviceID", XpcValue(options.udid)},
                           {"ProductType", XpcValue(options.product_type)},
                           {"OSVersion", XpcValue(options.os_version)},
                           {"UniqueChipID", XpcValue(options.ecid)}};
  // Properties and Services go out as nested dictionaries next to MessageType "Handshake"; the
  // UUID is a default-constructed value.
  return XpcValue(XpcDictionary{{"MessageType", XpcValue(std::string("Handshake"))},
                                {"MessagingProtocolVersion", XpcValue(uint64_t{7})},
                                {"Properties", XpcValue(std::move(properties))},
                                {"Services", XpcValue(std::move(services))},
                                {"UUID", XpcValue(ios::XpcUuid{})}});
}

// Builds a broken RSD reply on stream 1 for the chosen kind; every other kind yields an empty
// string.
std::string rsd_garbage(PeerGarbage garbage) {
  using ios::XpcDictionary;
  using ios::XpcValue;
  // A valid handshake-typed message whose last value is a null; the unknown_xpc_tag case relies on
  // that value sitting at the very end.
  std::string message = ios::encode_xpc_message(
      {ios::XPC_FLAG_ALWAYS_SET | ios::XPC_FLAG_DATA_PRESENT, 0,
       XpcValue(XpcDictionary{{"MessageType", XpcValue(std::string("Handshake"))},
                              {"X", XpcValue(ios::XpcNull{})}})});
  switch (garbage) {
    case PeerGarbage::wrong_magic:
      // Only the first byte of the XPC message changes, and the HTTP/2 framing around it stays
      // valid.
      message[0] = '\x11';
      return ios::encode_http2_data(1, message);
    case PeerGarbage::unknown_xpc_tag:
      // The null's tag is the last word of the message.
      message.replace(message.size() - 4, 4, std::string("\x00\x77\x07\x00", 4));
      return ios::encode_http2_data(1, message);
    case PeerGarbage::oversized_length: {
      // The three length bytes of the header are overwritten below, while only 10 payload bytes
      // actually follow.
      std::string frame = ios::encode_http2_data(1, "0123456789");
      frame[0] = '\xFF';  // announces 16 MiB - 1
      frame[1] = '\xFF';
      frame[2] = '\xFF';
      return frame;
    }
    default:
      return {};
  }
}

// The opening a real device expects, frame by frame.
struct ExpectedFrame {
  ios::Http2FrameType type;
  uint32_t stream_id;
};
// Seven frames in this exact order: SETTINGS and WINDOW_UPDATE on stream 0, HEADERS on 1, DATA on
// 1, HEADERS on 3, DATA on 1, DATA on 3. Indices 3, 5 and 6 are the DATA frames that
// opening_data_ok checks.
constexpr ExpectedFrame OPENING[] = {
    {ios::Http2FrameType::settings, 0}, {ios::Http2FrameType::window_update, 0},
    {ios::Http2FrameType::headers, 1},  {ios::Http2FrameType::data, 1},
    {ios::Http2FrameType::headers, 3},  {ios::Http2FrameType::data, 1},
    {ios::Http2FrameType::data, 3},
};

// Checks the XPC wrappers of the opening's DATA frames.
bool opening_data_ok(size_t index, std::string_view data) {
  // Decoding errors are not caught here; serve_rsd's outer handler ends the connection on them.
  const ios::XpcMessage message = ios::decode_xpc_message(data);
  switch (index) {
    // First DATA on stream 1: the always-set flag only, message id 0, and an empty dictionary
    // body.
    case 3:
      return message.flags == ios::XPC_FLAG_ALWAYS_SET && message.message_id == 0 && message.body &&
             message.body->is<ios::XpcDictionary>() &&
             message.body->get_if<ios::XpcDictionary>()->empty();
    case 5:
      // Second DATA on stream 1: flags exactly 0x201 and no body.
      return message.flags == 0x201 && !message.body;
    case 6:
      // The only DATA on stream 3: init-handshake plus always-set flags, and no body.
      return message.flags == (ios::XPC_FLAG_INIT_HANDSHAKE | ios::XPC_FLAG_ALWAYS_SET) &&
             !message.body;
    default:
      // HEADERS, SETTINGS and WINDOW_UPDATE frames are checked only for type and stream.
      return true;
  }
}

// Sends the RSD answer once the whole opening has arrived.
void send_reply(ByteStream& stream, const FakePeerOptions& options, uint16_t dtx_port,
                uint16_t mounter_port) {
  // Garbage kinds other than truncated replace the whole answer.
  if (options.rsd_garbage != PeerGarbage::none && options.rsd_garbage != PeerGarbage::truncated) {
    stream.send_all(rsd_garbage(options.rsd_garbage), SEND_TIMEOUT);
    return;
  }
  // An empty dictionary first: clients skip those.
  std::string out = ios::encode_http2_data(
      1,
      ios::encode_xpc_message({ios::XPC_FLAG_ALWAYS_SET, 0, ios::XpcValue(ios::XpcDictionary{})}));
  // The handshake goes out as message id 1, after the empty dictionary sent with id 0.
  const std::string reply =
      ios::encode_xpc_message({ios::XPC_FLAG_ALWAYS_SET | ios::XPC_FLAG_DATA_PRESENT, 1,
                               handshake_reply(options, dtx_port, mounter_port)});
  // Split over two frames: a message may span DATA frames.
  const size_t half = reply.size() / 2;
  // Example: a 300-byte reply goes out as two DATA frames of 150 bytes each on stream 1.
  out += ios::encode_http2_data(1, std::string_view(reply).substr(0, half));
  out += ios::encode_http2_data(1, std::string_view(reply).substr(half));
  // Truncated cuts a third of the reply's size off the end of the buffer; with 300 bytes, 100 are
  // cut, so the second frame arrives short, and serve_rsd then returns.
  if (options.rsd_garbage == PeerGarbage::truncated) out.resize(out.size() - reply.size() / 3);
  stream.send_all(out, SEND_TIMEOUT);
}

// ---- DTX ----------------------------------------------------------------

std::string archived_string(const ios::DtxPrimitive& value) {
  // Returns empty for anything other than a buffer holding an archived string; errors from
  // decoding the archive reach the caller.
  const auto* buffer = std::get_if<ios::DtxBuffer>(&value);
  if (!buffer) return {};
  const auto decoded = ios::decode_keyed_archive(buffer->bytes);
  const auto* text = decoded.get_if<std::string>();
  return text ? *text : std::string();
}

// Unlike archived_string this throws, and handle_call turns the exception's message into the error
// text it sends back.
double archived_double(const ios::DtxPrimitive& value) {
  const auto* buffer = std::get_if<ios::DtxBuffer>(&value);
  if (!buffer) throw std::runtime_error("argument is not a buffer");
  const auto decoded = ios::decode_keyed_archive(buffer->bytes);
  const auto* number = decoded.get_if<double>();
  if (!number) throw std::runtime_error("argument is not a double");
  return *number;
}

// Encodes the genuine reply, then damages one part of it so the client's DTX reader meets the
// chosen fault.
std::string dtx_garbage(PeerGarbage garbage, const ios::DtxMessage& reply) {
  std::string bytes = ios::encode_dtx_message(reply);
  switch (garbage) {
    case PeerGarbage::wrong_magic:
      bytes[0] = '\x55';
      break;
    case PeerGarbage::oversized_length:
      // Overwrites the four bytes at offset 12 of the encoded message.
      bytes.replace(12, 4, std::string("\xF0\xFF\xFF\xFF", 4));
      break;
    case PeerGarbage::zero_fragment_count:
      // Zeroes the four bytes at offset 8.
      bytes.replace(8, 4, std::string(4, '\0'));
      break;
    case PeerGarbage::truncated:
      // Example: a 48-byte message is cut to 24, which leaves the client waiting for the rest.
      bytes.resize(bytes.size() / 2);
      break;
    default:
      break;
  }
  return bytes;
}

// The outcome of one incoming call: error false with empty text means a plain success reply; with
// error set, the text becomes the archived error payload.
struct DtxAnswer {
  bool error = false;
  std::string text;
};

// Dispatches one DTX call by its selector, logs it and updates the set of opened location
// channels. Every failure, whether thrown or detected, becomes an error answer rather than an
// exception.
DtxAnswer handle_call(const ios::DtxMessage& message, const FakePeerOptions& options, PeerLog& log,
                      std::set<int32_t>& channels) {
  std::string selector;
  try {
    // A payload that decodes to something other than a string leaves the selector empty, which
    // falls through to the unrecognized-selector answer.
    const auto decoded = ios::decode_keyed_archive(message.payload);
    if (const auto* text = decoded.get_if<std::string>()) selector = *text;
  } catch (const std::exception&) {
    return {true, "undecodable selector"};
  }
  // Reading an absent auxiliary argument throws, and the outer catch returns its message as the
  // error text.
  const auto arg = [&](size_t i) -> const ios::DtxPrimitive& {
    if (i >= message.aux.size()) throw std::runtime_error("missing argument");
    return message.aux[i].value;
  };
  try {
    if (selector == "_notifyOfPublishedCapabilities:") {
      log.add(PeerCall("capabilities"));
    } else if (selector == "_requestChannelWithCode:identifier:") {
      const auto* code = std::get_if<int32_t>(&arg(0));
      const std::string identifier = archived_string(arg(1));
      if (!code) return {true, "bad channel code"};
      // The channel request is logged before the identifier check, so requests for unknown
      // services still show up in the log.
      log.add(PeerCall("channel", 0, 0, *code, identifier));
      if (identifier != "com.apple.instruments.server.services.LocationSimulation")
        return {true, "unknown service " + identifier};
      // Only location-simulation channels are remembered; later set and clear calls are checked
      // against this set by the message's channel code.
      channels.insert(*code);
    } else if (selector == "simulateLocationWithLatitude:longitude:") {
      if (!channels.count(message.channel_code)) return {true, "no such channel"};
      // Both coordinates are parsed before set_error is consulted, so malformed arguments fail
      // with their own message even when set_error is configured.
      const double lat = archived_double(arg(0));
      const double lng = archived_double(arg(1));
      // A configured set_error fails every set call with that text and leaves no "set" entry in
      // the log.
      if (!options.set_error.empty()) return {true, options.set_error};
      log.add(PeerCall("set", lat, lng, message.channel_code));
    } else if (selector == "stopLocationSimulation") {
      if (!channels.count(message.channel_code)) return {true, "no such channel"};
      log.add(PeerCall("clear", 0, 0, message.channel_code));
    } else if (selector == "_channelCanceled:") {
      const auto* code = std::get_if<int32_t>(&arg(0));
      // A cancel whose argument is not an int32 is logged with code 0 and removes nothing.
      log.add(PeerCall("cancel", 0, 0, code ? *code : 0));
      if (code) channels.erase(*code);
    } else {
      return {true, "unrecognized selector " + selector};
    }
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  return {};
}

}  // namespace

// ---- log ----------------------------------------------------------------

void PeerLog::set_sink(std::function<void(const PeerCall&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// The sink runs while the log's mutex is held, so it must not call back into this PeerLog; waiters
// are woken after the lock is released.
void PeerLog::add(PeerCall call) {
  {
    std::lock_guard lock(mutex_);
    if (sink_) sink_(call);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::vector<PeerCall> PeerLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> PeerLog::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& call : calls_) out.push_back(call.name);
  return out;
}

// Waits until at least `count` entries named `name` exist. It returns true at once for a count of
// zero and false if the timeout passes first.
bool PeerLog::wait_for(const std::string& name, size_t count,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const PeerCall& c) {
             return c.name == name;
           })) >= count;
  });
}

// ---- servers ------------------------------------------------------------

void serve_rsd(ByteStream& stream, const FakePeerOptions& options, uint16_t dtx_port, PeerLog& log,
               const std::atomic<bool>& stop, uint16_t mounter_port) {
  // Any exception ends this connection quietly; tests see the effect through the log and the
  // closed socket.
  try {
    std::string preface;
    // Collects at least as many bytes as the preface; a stop request before then ends the
    // connection without a reply.
    while (preface.size() < ios::HTTP2_CLIENT_PREFACE.size()) {
      if (stop) return;
      preface += read_some(stream);
    }
    // A client that does not open with the HTTP/2 preface is dropped without an answer.
    if (preface.compare(0, ios::HTTP2_CLIENT_PREFACE.size(), ios::HTTP2_CLIENT_PREFACE) != 0)
      return;
    // Server SETTINGS, plus a connection WINDOW_UPDATE that raises the window from the HTTP/2
    // default to the remote-XPC receive window.
    stream.send_all(ios::encode_http2_settings({{ios::HTTP2_SETTING_MAX_CONCURRENT_STREAMS, 100},
                                                {ios::HTTP2_SETTING_INITIAL_WINDOW_SIZE,
                                                 ios::REMOTE_XPC_RECEIVE_WINDOW}}) +
                        ios::encode_http2_window_update(
                            0, ios::REMOTE_XPC_RECEIVE_WINDOW - ios::HTTP2_DEFAULT_WINDOW),
                    SEND_TIMEOUT);
    ios::Http2FrameDecoder frames;
    // Bytes that arrived together with the preface are the first frames and must not be lost.
    frames.feed(std::string_view(preface).substr(ios::HTTP2_CLIENT_PREFACE.size()));
    // After the opening, DATA frames are reassembled per stream id, because one XPC message may
    // span several frames.
    std::map<uint32_t, ios::XpcMessageStream> streams;
    size_t seen = 0;
    for (;;) {
      while (auto frame = frames.next()) {
        // Only the first seven frames are compared with OPENING; seen stops growing after that.
        if (seen < std::size(OPENING)) {
          const auto& expected = OPENING[seen];
          const bool in_order =
              frame->type == type_of(expected.type) && frame->stream_id == expected.stream_id;
          const bool data_ok = frame->type != type_of(ios::Http2FrameType::data) ||
                               opening_data_ok(seen, ios::http2_data_of(*frame));
          // Without strict_frame_order, a misordered or malformed opening frame is still counted,
          // so the reply still goes out after seven frames.
          if (options.strict_frame_order && (!in_order || !data_ok)) {
            log.add(PeerCall("rejected"));
            // GOAWAY on stream 0 with eight zero bytes, after which the connection ends.
            stream.send_all(ios::encode_http2_frame({type_of(ios::Http2FrameType::go_away), 0, 0,
                                                     std::string(8, '\0')}),
                            SEND_TIMEOUT);
            return;
          }
          // The reply goes out as soon as the seventh frame has been counted.
          if (++seen == std::size(OPENING)) send_reply(stream, options, dtx_port, mounter_port);
          // Each SETTINGS frame in the opening is acknowledged.
          if (frame->type == type_of(ios::Http2FrameType::settings))
            stream.send_all(ios::encode_http2_settings_ack(), SEND_TIMEOUT);
          // For truncated, the connection closes right after the cut reply.
          if (seen == std::size(OPENING) && options.rsd_garbage == PeerGarbage::truncated) return;
          continue;
        }
        if (frame->type == type_of(ios::Http2FrameType::data)) {
          auto& messages = streams.try_emplace(frame->stream_id).first->second;
          messages.feed(ios::http2_data_of(*frame));
          while (auto message = messages.next()) {
            const auto* type = message->body ? message->body->find("MessageType") : nullptr;
            // Only messages whose MessageType is the string "Handshake" are logged; all others, on
            // any stream, are read and dropped.
            if (type && type->is<std::string>() && *type->get_if<std::string>() == "Handshake")
              log.add(PeerCall("handshake"));
          }
        }
      }
      // The stop flag is checked once per receive slice.
      if (stop) return;
      frames.feed(read_some(stream));
    }
  } catch (const std::exception&) {
    // The client left or sent garbage: either way this connection is over.
  }
}

// Serves one DTX connection: it announces its capabilities first, then answers each incoming call
// through handle_call until stop, a close limit or an error.
void serve_dtx(ByteStream& stream, const FakePeerOptions& options, PeerLog& log,
               const std::atomic<bool>& stop) {
  try {
    uint32_t next_identifier = 1;
    // The announced services include location simulation, the one service handle_call accepts for
    // channels.
    ios::ArchiveDictionary capabilities{
        {"com.apple.private.DTXBlockCompression", ios::ArchiveValue(int64_t{2})},
        {"com.apple.private.DTXConnection", ios::ArchiveValue(int64_t{1})},
        {"com.apple.instruments.server.services.LocationSimulation",
         ios::ArchiveValue(int64_t{1})}};
    // The announcement uses identifier 1 on channel 0; capabilities_expect_reply decides whether
    // the client is asked to answer it.
    stream.send_all(
        ios::encode_dtx_message(ios::make_dtx_dispatch(
            next_identifier++, 0, "_notifyOfPublishedCapabilities:",
            ios::dtx_arguments({ios::dtx_archived(ios::ArchiveValue(std::move(capabilities)))}),
            options.capabilities_expect_reply)),
        SEND_TIMEOUT);
    ios::DtxStreamDecoder decoder;
    std::set<int32_t> channels;
    int received = 0;
    bool garbage_sent = false;
    bool unreadable_sent = false;
    while (!stop) {
      decoder.feed(read_some(stream));
      while (auto message = decoder.next()) {
        // close_after_messages counts whole messages. With 2, two messages are handled and the
        // third is logged as "dropped" before the connection closes; a negative value never
        // closes.
        if (options.close_after_messages >= 0 && received >= options.close_after_messages) {
          log.add(PeerCall("dropped"));
          return;
        }
        ++received;
        // A conversation index above zero marks a reply to the fake's own messages. Only ACK-type
        // ones are logged, and none is answered.
        if (message->conversation_index > 0) {
          if (message->message_type == ios::DTX_ACK)
            log.add(PeerCall("ack", 0, 0, message->channel_code));
          continue;
        }
        const DtxAnswer answer = handle_call(*message, options, log, channels);
        // Calls that want no reply, and every call while log.mute is set, still go through
        // handle_call and get their log entries.
        if (!message->expects_reply || log.mute) continue;
        ios::DtxMessage reply;
        reply.identifier = message->identifier;
        // The reply keeps the call's identifier and channel and bumps the conversation index, so 0
        // becomes 1.
        reply.conversation_index = message->conversation_index + 1;
        reply.channel_code = message->channel_code;
        reply.message_type = answer.error ? ios::DTX_ERROR : ios::DTX_OBJECT;
        if (answer.error) reply.payload = ios::encode_keyed_archive(ios::ArchiveValue(answer.text));
        std::string bytes = ios::encode_dtx_message(reply);
        // Only the first successful reply sent while the last log entry is "set" gets the
        // unreadable auxiliary part.
        if (options.unreadable_set_reply && !unreadable_sent && !answer.error &&
            !log.calls().empty() && log.calls().back().name == "set") {
          unreadable_sent = true;
          // Positional null key, then a value of type 0x77 nobody knows.
          const std::string aux = std::string("\xF0\x01\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 16) +
                                  std::string("\x0A\0\0\0\x77\0\0\0", 8);
          // The reply has no payload: splice the aux in after its headers.
          const uint32_t aux_size = static_cast<uint32_t>(aux.size());
          // Example: the 24-byte aux gives a data size of 40, and the aux size of 24 also goes
          // into the fields at offsets 36 and 40.
          const uint32_t data_size = 16 + aux_size;
          bytes.replace(12, 4, reinterpret_cast<const char*>(&data_size), 4);
          bytes.replace(36, 4, reinterpret_cast<const char*>(&aux_size), 4);
          bytes.replace(40, 4, reinterpret_cast<const char*>(&aux_size), 4);
          bytes += aux;
        }
        // Only the first reply is replaced with garbage. The damaged copy is built from `reply`,
        // not `bytes`, so it never carries the unreadable aux.
        if (options.dtx_garbage != PeerGarbage::none && !garbage_sent) {
          garbage_sent = true;
          stream.send_all(dtx_garbage(options.dtx_garbage, reply), SEND_TIMEOUT);
          // A truncated reply ends the connection, so the client never gets the missing half.
          if (options.dtx_garbage == PeerGarbage::truncated) return;
          continue;
        }
        stream.send_all(bytes, SEND_TIMEOUT);
      }
    }
  } catch (const std::exception&) {
    // The client left or sent garbage.
  }
}

// ---- image mounter ------------------------------------------------------

namespace {

// Returns the bytes of a plist data item, or empty when the key is absent or holds another type.
std::string data_of(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_DATA) return {};
  uint64_t size = 0;
  const char* bytes = plist_get_data_ptr(item, &size);
  return std::string(bytes ? bytes : "", bytes ? size : 0);
}

}  // namespace

// Serves one image-mounter connection: a check-in exchange, then one lockdown request after
// another, each answered from the shared FakeImageMounterState when the options carry one.
void serve_image_mounter(ByteStream& stream, const FakePeerOptions& options, PeerLog& log,
                         const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  // Sends one lockdown message built from the given key and value pairs.
  const auto reply = [&](std::initializer_list<std::pair<const char*, plist_t>> items) {
    ios::PlistPtr message(plist_new_dict());
    for (const auto& [key, value] : items) plist_dict_set_item(message.get(), key, value);
    ios::send_lockdown_message(stream, message.get(), SEND_TIMEOUT);
  };
  // Error replies carry Error and, when a detail is given, DetailedError as well.
  const auto refuse = [&](const char* error, const char* detail = nullptr) {
    if (detail)
      reply({{"Error", plist_new_string(error)}, {"DetailedError", plist_new_string(detail)}});
    else
      reply({{"Error", plist_new_string(error)}});
  };
  FakeImageMounterState* state = options.mounter.get();
  try {
    ios::PlistPtr checkin =
        ios::receive_lockdown_message(stream, Clock::now() + std::chrono::seconds(10));
    // A first message that is not an RSDCheckin request closes the connection unanswered.
    if (ios::plist_string(checkin.get(), "Request") != "RSDCheckin") return;
    // A successful check-in gets two replies: first an echo of RSDCheckin, then StartService.
    reply({{"Request", plist_new_string("RSDCheckin")}});
    reply({{"Request", plist_new_string("StartService")}});
    while (!stop) {
      ios::PlistPtr request =
          ios::receive_lockdown_message(stream, Clock::now() + std::chrono::seconds(10));
      const std::string command = ios::plist_string(request.get(), "Command");
      // Every command is recorded in the state, including ones refused below.
      if (state) {
        std::lock_guard lock(state->mutex);
        state->commands.push_back(command);
      }
      if (command == "LookupImage") {
        log.add(PeerCall("lookup", 0, 0, 0, ios::plist_string(request.get(), "ImageType")));
        if (!options.image_lookup_error.empty()) {
          refuse(options.image_lookup_error.c_str());
          continue;
        }
        // Without shared state the answer comes from options.image_mounted and cannot change
        // during the connection.
        const bool mounted = state ? state->is_mounted() : options.image_mounted;
        plist_t signatures = plist_new_array();
        // A mounted image reports one 48-byte signature; an unmounted one reports an empty array.
        if (mounted)
          plist_array_append_item(signatures, plist_new_data(std::string(48, '\x5a').data(), 48));
        reply({{"ImageSignature", signatures}, {"Status", plist_new_string("Complete")}});
        continue;
      }
      // LookupImage is the only command served without a FakeImageMounterState.
      if (!state) {
        refuse("UnknownCommand");
        continue;
      }
      // The state lock is released before every reply, so a slow client never blocks a test that
      // reads the state.
      std::unique_lock lock(state->mutex);
      if (command == "QueryPersonalizationManifest") {
        log.add(PeerCall("query-manifest"));
        const std::string hash = data_of(request.get(), "ImageSignature");
        // A manifest is returned only for the signature it was stored for; an empty stored
        // manifest always fails.
        if (state->stored_manifest.empty() || hash != state->stored_manifest_for_sha384) {
          // The real phone ends the connection after saying so.
          lock.unlock();
          refuse("InternalError", "Failed to find personalization manifest");
          return;
        }
        const std::string manifest = state->stored_manifest;
        lock.unlock();
        reply({{"ImageSignature", plist_new_data(manifest.data(), manifest.size())}});
      } else if (command == "QueryPersonalizationIdentifiers") {
        log.add(PeerCall("query-identifiers"));
        plist_t ids = plist_new_dict();
        plist_dict_set_item(ids, "BoardId", plist_new_uint(state->board_id));
        plist_dict_set_item(ids, "ChipID", plist_new_uint(state->chip_id));
        plist_dict_set_item(ids, "SecurityDomain", plist_new_uint(1));
        plist_dict_set_item(ids, "Ap,SikaFuse", plist_new_uint(0));
        lock.unlock();
        reply({{"PersonalizationIdentifiers", ids}});
      } else if (command == "QueryNonce") {
        log.add(PeerCall("query-nonce"));
        const std::string nonce = state->nonce;
        lock.unlock();
        reply({{"PersonalizationNonce", plist_new_data(nonce.data(), nonce.size())}});
      } else if (command == "ReceiveBytes") {
        log.add(PeerCall("upload"));
        plist_t size_node = plist_dict_get_item(request.get(), "ImageSize");
        uint64_t size = 0;
        if (size_node && plist_get_node_type(size_node) == PLIST_UINT)
          plist_get_uint_val(size_node, &size);
        // The signature is stored even when the size is refused below.
        state->uploaded_signature = data_of(request.get(), "ImageSignature");
        lock.unlock();
        // Example: 67108864 bytes (64 MiB) is accepted, while zero or one byte more is refused,
        // and the connection stays open for the next command.
        if (size == 0 || size > 64 * 1024 * 1024) {
          refuse("InvalidImageSize");
          continue;
        }
        reply({{"Status", plist_new_string("ReceiveBytesAck")}});
        std::string image;
        while (image.size() < size && !stop) image += stream.receive(size - image.size(), 2000ms);
        lock.lock();
        state->uploaded_image = std::move(image);
        lock.unlock();
        reply({{"Status", plist_new_string("Complete")}});
      } else if (command == "MountImage") {
        log.add(PeerCall("mount", 0, 0, 0, ios::plist_string(request.get(), "ImageType")));
        const std::string ticket = data_of(request.get(), "ImageSignature");
        // Checks run in this order: forced mount_error, already mounted, then an uploaded image
        // must exist, the ticket must match the uploaded signature, and any accepted_ticket must
        // match too.
        if (!state->mount_error.empty()) {
          const std::string error = state->mount_error;
          lock.unlock();
          refuse(error.c_str());
        } else if (state->mounted) {
          lock.unlock();
          refuse("InternalError", "Developer disk image is already mounted");
        } else if (state->uploaded_image.empty() || ticket != state->uploaded_signature ||
                   (!state->accepted_ticket.empty() && ticket != state->accepted_ticket)) {
          lock.unlock();
          refuse("InternalError", "Failed to verify image signature");
        } else {
          state->mounted = true;
          // The trust cache sent with the request is kept for tests to inspect.
          state->mounted_trust_cache = data_of(request.get(), "ImageTrustCache");
          lock.unlock();
          reply({{"Status", plist_new_string("Complete")}});
        }
      } else {
        lock.unlock();
        refuse("UnknownCommand");
      }
    }
  } catch (const std::exception&) {
    // The client left.
  }
}

// ---- loopback front -----------------------------------------------------

LoopbackListener::LoopbackListener() {
  // Close-on-exec keeps the socket out of any child process a test starts.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zero port left by value-initialisation lets the kernel choose a free port, which
  // getsockname then reads back for port_.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

std::unique_ptr<ByteStream> LoopbackListener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Returns null on timeout or poll failure, and also when accept4 fails, so callers simply try
  // again.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<ios::TcpStream>(fd);
}

FakeIphonePeer::FakeIphonePeer(FakePeerOptions options) : options_(std::move(options)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shuts down in order: raise the stop flag, join the acceptor so no new connection threads appear,
// close every stream to unblock its server, then join the connection threads.
FakeIphonePeer::~FakeIphonePeer() {
  stop_ = true;
  acceptor_.join();
  drop_connections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock and joined after it is released.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

void FakeIphonePeer::drop_connections() {
  std::lock_guard lock(mutex_);
  // Closes every accepted stream, including those whose server has already finished; streams_
  // keeps them all until destruction.
  for (auto& stream : streams_) stream->close();
}

void FakeIphonePeer::accept_loop() {
  while (!stop_) {
    // Each listener is polled for 10 ms in turn, so an idle round takes about 30 ms, and the stop
    // flag is checked between rounds.
    for (LoopbackListener* listener : {&rsd_, &dtx_, &mounter_}) {
      std::shared_ptr<ByteStream> stream = listener->accept(std::chrono::milliseconds(10));
      if (!stream) continue;
      if (listener == &dtx_) ++dtx_connections_;
      std::lock_guard lock(mutex_);
      // The stream is shared between streams_, which drop_connections uses, and the serving
      // thread.
      streams_.push_back(stream);
      threads_.emplace_back([this, stream, listener] {
        if (listener == &dtx_)
          serve_dtx(*stream, options_, log_, stop_);
        else if (listener == &mounter_)
          serve_image_mounter(*stream, options_, log_, stop_);
        else
          serve_rsd(*stream, options_, dtx_.port(), log_, stop_, mounter_.port());
        // The stream is closed whenever its server returns, for any reason.
        stream->close();
      });
    }
  }
}

// ---- tunnel daemon ------------------------------------------------------

struct FakeTunneld::Server {
  httplib::Server http;
};

FakeTunneld::FakeTunneld(std::string body) : server_(std::make_unique<Server>()) {
  // Every GET of "/" returns the same body as JSON and counts the request.
  server_->http.Get("/", [this, body](const httplib::Request&, httplib::Response& response) {
    ++requests_;
    response.set_content(body, "application/json");
  });
  // Binds a free port on the loopback address; a non-positive result means no port was obtained.
  port_ = server_->http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake tunnel daemon cannot listen");
  // The constructor then waits until the server runs, so a test can query it as soon as
  // construction returns.
  thread_ = std::thread([this] { server_->http.listen_after_bind(); });
  while (!server_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTunneld::~FakeTunneld() {
  // stop makes listen_after_bind return, so the thread can be joined.
  server_->http.stop();
  thread_.join();
}

std::string FakeTunneld::listing(const std::string& udid, uint16_t rsd_port) {
  return "{\"" + udid +
         "\": [{\"tunnel-address\": \"127.0.0.1\", \"tunnel-port\": " + std::to_string(rsd_port) +
         ", \"interface\": \"utun4\"}]}";
}

}  // namespace tarvolo::test
