/*
 * Tests the image mounter client by playing the phone on the far end of a local socket pair. Each
 * message on the wire is a property list behind a 4-byte big-endian length, as framed() builds it.
 * Some tests run the phone on a thread that reads each request and writes its answer; others write
 * the phone's answers before the call, since the socket buffers them. The sequence checked is
 * check-in, lookup, the personalization queries, upload of the image bytes and mount, plus how
 * refusals, odd answers and malformed frames are reported. The last test drives the fake phone's
 * mounter, whose state lasts across connections.
 */
#include "engine/ios/image_mounter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "engine/ios/byte_io.h"
#include "engine/ios/lockdown_messages.h"
#include "engine/ios/tcp_stream.h"
#include "fakes/fake_iphone.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Prefixes the body with its length as a 4-byte big-endian integer.
std::string framed(const std::string& body) {
  std::string out;
  bytes::put_be<uint32_t>(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// Wraps dictionary entries in a complete XML property list.
std::string xml_dict(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + inner +
         "</dict></plist>";
}

// Our end and the phone's end of a connected pair.
struct Pair {
  // A connected pair of Unix stream sockets, each end wrapped in a TcpStream so the code under
  // test reads and writes it like a network connection.
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    ours = std::make_unique<TcpStream>(fds[0]);
    phone = std::make_unique<TcpStream>(fds[1]);
  }
  std::unique_ptr<ByteStream> ours;
  std::unique_ptr<ByteStream> phone;
};

// The two answers the phone gives during check-in, one for RSDCheckin and one for StartService,
// queued ahead of each test's real answer.
const std::string CHECKIN = framed(xml_dict("<key>Request</key><string>RSDCheckin</string>")) +
                            framed(xml_dict("<key>Request</key><string>StartService</string>"));

// The check-in and the request go out exactly as a shim service expects them.
TEST(ImageMounter, CheckinAndLookupRequestOnTheWire) {
  Pair pair;
  // The phone's side runs on its own thread because each answer must follow a request the client
  // writes; EXPECT failures inside it still count for this test.
  std::thread phone([&] {
    const auto deadline = Clock::now() + 2s;
    PlistPtr checkin = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(checkin.get(), "Request"), "RSDCheckin");
    EXPECT_EQ(plist_string(checkin.get(), "ProtocolVersion"), "2");
    EXPECT_FALSE(plist_string(checkin.get(), "Label").empty());
    pair.phone->send_all(CHECKIN, 1s);
    PlistPtr lookup = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(lookup.get(), "Command"), "LookupImage");
    EXPECT_EQ(plist_string(lookup.get(), "ImageType"), "Personalized");
    // The lookup carries only Command and ImageType.
    EXPECT_EQ(plist_dict_get_size(lookup.get()), 2u);
    pair.phone->send_all(framed(xml_dict("<key>ImageSignature</key><array><data>AAEC</data></array>"
                                         "<key>Status</key><string>Complete</string>")),
                         1s);
  });
  // A non-empty ImageSignature array means an image is mounted.
  EXPECT_TRUE(personalized_image_mounted(*pair.ours, Clock::now() + 2s));
  phone.join();
}

TEST(ImageMounter, AnswersOfThePhone) {
  // A nullopt expectation means the call must throw; an empty array or a missing signature means
  // not mounted, and one signature as data or in an array means mounted.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"<key>ImageSignature</key><array></array><key>Status</key><string>Complete</string>", false},
      {"<key>Status</key><string>Complete</string>", false},
      {"<key>ImageSignature</key><data>AAEC</data>", true},  // one signature as data
      {"<key>ImageSignature</key><array><data>AAEC</data></array>", true},
      {"<key>Error</key><string>DeviceLocked</string>", std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    Pair pair;
    // The whole conversation is written up front, so no phone thread is needed.
    pair.phone->send_all(CHECKIN + framed(xml_dict(answer)), 1s);
    if (expected)
      EXPECT_EQ(personalized_image_mounted(*pair.ours, Clock::now() + 2s), *expected) << answer;
    else
      EXPECT_THROW((void)personalized_image_mounted(*pair.ours, Clock::now() + 2s), StreamError)
          << answer;
  }
}

TEST(ImageMounter, MalformedMessagesAreRefused) {
  std::string huge;
  // Only a length prefix one over MAX_LOCKDOWN_MESSAGE, with no body; it must be refused from the
  // length alone.
  bytes::put_be<uint32_t>(huge, static_cast<uint32_t>(MAX_LOCKDOWN_MESSAGE + 1));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", framed("")},
      {"over the limit", huge},
      {"not a property list", framed("hello")},
      {"not a dictionary",
       framed("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>")},
      {"broken binary list", framed(std::string("bplist00\xff\xff\xff", 11))},
      {"cut short", framed(xml_dict("")).substr(0, 10)},
  };
  for (const auto& [what, bytes] : cases) {
    Pair pair;
    pair.phone->send_all(bytes, 1s);
    // Closing makes a short read end at end of stream instead of waiting for the deadline.
    pair.phone->close();
    EXPECT_THROW((void)receive_lockdown_message(*pair.ours, Clock::now() + 1s), StreamError)
        << what;
  }
  // A check-in the phone refuses.
  Pair refused;
  refused.phone->send_all(framed(xml_dict("<key>Error</key><string>ServiceProhibited</string>")),
                          1s);
  // An Error answer to the check-in is refused.
  EXPECT_THROW(rsd_checkin(*refused.ours, Clock::now() + 1s), StreamError);
}

// Each personalization command on the wire, with the phone's answer read back.
TEST(ImageMounter, PersonalizationCommandsOnTheWire) {
  Pair pair;
  // 614407 bytes, so the upload is received in several reads.
  const std::string image(600 * 1024 + 7, '\x11');  // more than one upload piece
  const std::string ticket = "IM4M-ticket";
  std::thread phone([&] {
    const auto deadline = Clock::now() + 5s;
    const auto data = [](plist_t dict, const char* key) {
      uint64_t size = 0;
      plist_t item = plist_dict_get_item(dict, key);
      const char* bytes = item ? plist_get_data_ptr(item, &size) : nullptr;
      return bytes ? std::string(bytes, size) : std::string("<none>");
    };
    PlistPtr manifest = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(manifest.get(), "Command"), "QueryPersonalizationManifest");
    EXPECT_EQ(plist_string(manifest.get(), "PersonalizedImageType"), "DeveloperDiskImage");
    EXPECT_EQ(plist_string(manifest.get(), "ImageType"), "DeveloperDiskImage");
    // The manifest query carries the 48-byte signature the client passed in.
    EXPECT_EQ(data(manifest.get(), "ImageSignature"), std::string(48, '\x01'));
    // This data is the "manifest" that query_personalization_manifest must return below.
    pair.phone->send_all(framed(xml_dict("<key>ImageSignature</key><data>bWFuaWZlc3Q=</data>")),
                         1s);

    PlistPtr ids = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(ids.get(), "Command"), "QueryPersonalizationIdentifiers");
    EXPECT_EQ(plist_string(ids.get(), "PersonalizedImageType"), "DeveloperDiskImage");
    // ChipID 33056 is 0x8120, the value the client must parse; Ap,SikaFuse checks that unknown
    // identifiers are kept.
    pair.phone->send_all(framed(xml_dict("<key>PersonalizationIdentifiers</key><dict>"
                                         "<key>BoardId</key><integer>12</integer>"
                                         "<key>ChipID</key><integer>33056</integer>"
                                         "<key>Ap,SikaFuse</key><integer>0</integer></dict>")),
                         1s);

    PlistPtr nonce = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(nonce.get(), "Command"), "QueryNonce");
    EXPECT_EQ(plist_string(nonce.get(), "PersonalizedImageType"), "DeveloperDiskImage");
    // This data is the three bytes 01 02 03 that query_nonce must return.
    pair.phone->send_all(framed(xml_dict("<key>PersonalizationNonce</key><data>AQID</data>")), 1s);

    PlistPtr upload = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(upload.get(), "Command"), "ReceiveBytes");
    EXPECT_EQ(plist_string(upload.get(), "ImageType"), "Personalized");
    uint64_t size = 0;
    plist_get_uint_val(plist_dict_get_item(upload.get(), "ImageSize"), &size);
    EXPECT_EQ(size, image.size());
    EXPECT_EQ(data(upload.get(), "ImageSignature"), ticket);
    // The upload is a handshake: the phone acknowledges the command, then the raw image bytes
    // follow with no framing, then the phone answers Complete.
    pair.phone->send_all(framed(xml_dict("<key>Status</key><string>ReceiveBytesAck</string>")), 1s);
    std::string received;
    // Reads until every image byte has arrived, since one receive may return fewer.
    while (received.size() < image.size())
      received += pair.phone->receive(image.size() - received.size(), 2s);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two 600 KiB strings.
    EXPECT_TRUE(received == image);
    pair.phone->send_all(framed(xml_dict("<key>Status</key><string>Complete</string>")), 1s);

    PlistPtr mount = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(mount.get(), "Command"), "MountImage");
    EXPECT_EQ(plist_string(mount.get(), "ImageType"), "Personalized");
    EXPECT_EQ(data(mount.get(), "ImageSignature"), ticket);
    // The trust cache is sent as data beside the ticket.
    EXPECT_EQ(data(mount.get(), "ImageTrustCache"), "trust");
    pair.phone->send_all(framed(xml_dict("<key>Status</key><string>Complete</string>")), 1s);
  });
  const auto deadline = Clock::now() + 5s;
  EXPECT_EQ(query_personalization_manifest(*pair.ours, std::string(48, '\x01'), deadline),
            "manifest");
  const PersonalizationIdentifiers ids = query_personalization_identifiers(*pair.ours, deadline);
  EXPECT_EQ(ids.board_id, 12u);
  EXPECT_EQ(ids.chip_id, 0x8120u);
  EXPECT_NE(plist_dict_get_item(ids.all.get(), "Ap,SikaFuse"), nullptr);
  EXPECT_EQ(query_nonce(*pair.ours, deadline), "\x01\x02\x03");
  upload_personalized_image(*pair.ours, image, ticket, deadline);
  mount_personalized_image(*pair.ours, ticket, "trust", deadline);
  phone.join();
}

// What each command makes of the answers a phone may give instead.
TEST(ImageMounter, RefusalsAndOddAnswers) {
  // A fresh deadline for each case, since cases run one after another.
  const auto deadline = [] { return Clock::now() + 2s; };
  struct Case {
    const char* what;
    std::string answer;
    std::function<void(ByteStream&)> call;
    const char* error;  // the phone's code carried by ImageMounterError; "" = another StreamError
  };
  const Case cases[] = {
      {"identifiers refused", xml_dict("<key>Error</key><string>DeviceLocked</string>"),
       [&](ByteStream& s) { (void)query_personalization_identifiers(s, deadline()); },
       "DeviceLocked"},
      {"identifiers without a chip",
       xml_dict("<key>PersonalizationIdentifiers</key><dict><key>BoardId</key><integer>1</"
                "integer></dict>"),
       [&](ByteStream& s) { (void)query_personalization_identifiers(s, deadline()); }, ""},
      {"nonce missing", xml_dict("<key>Status</key><string>Complete</string>"),
       [&](ByteStream& s) { (void)query_nonce(s, deadline()); }, ""},
      {"upload not acknowledged", xml_dict("<key>Status</key><string>Busy</string>"),
       [&](ByteStream& s) { upload_personalized_image(s, "img", "t", deadline()); }, ""},
      {"upload refused",
       xml_dict("<key>Error</key><string>InternalError</string><key>DetailedError</key><string>no "
                "space</string>"),
       [&](ByteStream& s) { upload_personalized_image(s, "img", "t", deadline()); },
       "InternalError"},
      {"mount refused", xml_dict("<key>Error</key><string>DeveloperModeIsNotEnabled</string>"),
       [&](ByteStream& s) { mount_personalized_image(s, "t", "c", deadline()); },
       "DeveloperModeIsNotEnabled"},
      {"mount not complete", xml_dict("<key>Status</key><string>Failed</string>"),
       [&](ByteStream& s) { mount_personalized_image(s, "t", "c", deadline()); }, ""},
  };
  // The answer is written before the call; an ImageMounterError must carry the case's code, and a
  // plain StreamError passes only where the expected code is "".
  for (const auto& c : cases) {
    Pair pair;
    pair.phone->send_all(framed(c.answer), 1s);
    try {
      c.call(*pair.ours);
      // Reached only if the call returned without throwing.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ImageMounterError& error) {
      EXPECT_EQ(error.error(), c.error) << c.what;
    } catch (const StreamError&) {
      EXPECT_STREQ(c.error, "") << c.what;
    }
  }
  // No manifest held: none, not an error (the phone answers with an Error).
  for (const char* answer :
       {"<key>Error</key><string>InternalError</string>", "<key>Status</key><string>x</string>"}) {
    Pair pair;
    pair.phone->send_all(framed(xml_dict(answer)), 1s);
    EXPECT_EQ(query_personalization_manifest(*pair.ours, "h", deadline()), std::nullopt) << answer;
  }
  // A phone that reports a mounted image as not present.
  Pair absent;
  // ImagePresent false wins over a non-empty signature array.
  absent.phone->send_all(
      CHECKIN + framed(xml_dict("<key>ImagePresent</key><false/><key>ImageSignature</key>"
                                "<array><data>AAEC</data></array>")),
      1s);
  EXPECT_FALSE(personalized_image_mounted(*absent.ours, deadline()));
}

// The fake phone's mounter keeps what it was given across connections.
TEST(ImageMounter, FakeMounterMountsWhatWasUploaded) {
  // Shared with the fake phone, so what one connection uploads is seen by the next and by the
  // test.
  auto state = std::make_shared<test::FakeImageMounterState>();
  // The ticket the fake's mounter accepts for upload and mount.
  state->accepted_ticket = "ticket";
  test::FakePeerOptions options;
  options.offer_dtx_service = false;
  options.mounter = state;
  test::FakeIphonePeer peer(options);
  // Each connection performs the check-in before any command.
  const auto connect = [&] {
    auto stream = TcpDialer().connect("127.0.0.1", peer.mounter_port(), 2s);
    rsd_checkin(*stream, Clock::now() + 2s);
    return stream;
  };
  auto first = connect();
  // Nothing is mounted and no manifest is held before the upload.
  EXPECT_FALSE(lookup_personalized_image(*first, Clock::now() + 2s));
  EXPECT_EQ(query_personalization_manifest(*first, std::string(48, 'h'), Clock::now() + 2s),
            std::nullopt);
  auto second = connect();
  // Mounting before an upload is refused with the phone's error code.
  EXPECT_THROW(mount_personalized_image(*second, "ticket", "tc", Clock::now() + 2s),
               ImageMounterError);
  upload_personalized_image(*second, "image bytes", "ticket", Clock::now() + 2s);
  mount_personalized_image(*second, "ticket", "tc", Clock::now() + 2s);
  EXPECT_TRUE(lookup_personalized_image(*second, Clock::now() + 2s));
  // A snapshot of what the fake received.
  const auto seen = state->seen();
  EXPECT_EQ(seen.uploaded_image, "image bytes");
  EXPECT_EQ(seen.mounted_trust_cache, "tc");
}

}  // namespace
}  // namespace tarvolo::ios
