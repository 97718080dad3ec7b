#include "engine/ios/image_mounter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "engine/ios/byte_io.h"
#include "engine/ios/lockdown_messages.h"
#include "engine/ios/tcp_stream.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string framed(const std::string& body) {
  std::string out;
  bytes::put_be<uint32_t>(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string xml_dict(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + inner + "</dict></plist>";
}

// Our end and the phone's end of a connected pair.
struct Pair {
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = std::make_unique<TcpStream>(fds[0]);
    phone = std::make_unique<TcpStream>(fds[1]);
  }
  std::unique_ptr<ByteStream> ours;
  std::unique_ptr<ByteStream> phone;
};

const std::string kCheckin = framed(xml_dict("<key>Request</key><string>RSDCheckin</string>")) +
                             framed(xml_dict("<key>Request</key><string>StartService</string>"));

// The check-in and the request go out exactly as a shim service expects them.
TEST(ImageMounter, CheckinAndLookupRequestOnTheWire) {
  Pair pair;
  std::thread phone([&] {
    const auto deadline = Clock::now() + 2s;
    PlistPtr checkin = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(checkin.get(), "Request"), "RSDCheckin");
    EXPECT_EQ(plist_string(checkin.get(), "ProtocolVersion"), "2");
    EXPECT_FALSE(plist_string(checkin.get(), "Label").empty());
    pair.phone->send_all(kCheckin, 1s);
    PlistPtr lookup = receive_lockdown_message(*pair.phone, deadline);
    EXPECT_EQ(plist_string(lookup.get(), "Command"), "LookupImage");
    EXPECT_EQ(plist_string(lookup.get(), "ImageType"), "Personalized");
    EXPECT_EQ(plist_dict_get_size(lookup.get()), 2u);
    pair.phone->send_all(framed(xml_dict("<key>ImageSignature</key><array><data>AAEC</data></array>"
                                         "<key>Status</key><string>Complete</string>")),
                         1s);
  });
  EXPECT_TRUE(personalized_image_mounted(*pair.ours, Clock::now() + 2s));
  phone.join();
}

TEST(ImageMounter, AnswersOfThePhone) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"<key>ImageSignature</key><array></array><key>Status</key><string>Complete</string>", false},
      {"<key>Status</key><string>Complete</string>", false},
      {"<key>ImageSignature</key><data>AAEC</data>", true},  // one signature as data
      {"<key>ImageSignature</key><array><data>AAEC</data></array>", true},
      {"<key>Error</key><string>DeviceLocked</string>", std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    Pair pair;
    pair.phone->send_all(kCheckin + framed(xml_dict(answer)), 1s);
    if (expected)
      EXPECT_EQ(personalized_image_mounted(*pair.ours, Clock::now() + 2s), *expected) << answer;
    else
      EXPECT_THROW((void)personalized_image_mounted(*pair.ours, Clock::now() + 2s), StreamError) << answer;
  }
}

TEST(ImageMounter, MalformedMessagesAreRefused) {
  std::string huge;
  bytes::put_be<uint32_t>(huge, static_cast<uint32_t>(kMaxLockdownMessage + 1));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", framed("")},
      {"over the limit", huge},
      {"not a property list", framed("hello")},
      {"not a dictionary", framed("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>")},
      {"broken binary list", framed(std::string("bplist00\xff\xff\xff", 11))},
      {"cut short", framed(xml_dict("")).substr(0, 10)},
  };
  for (const auto& [what, bytes] : cases) {
    Pair pair;
    pair.phone->send_all(bytes, 1s);
    pair.phone->close();
    EXPECT_THROW((void)receive_lockdown_message(*pair.ours, Clock::now() + 1s), StreamError) << what;
  }
  // A check-in the phone refuses.
  Pair refused;
  refused.phone->send_all(framed(xml_dict("<key>Error</key><string>ServiceProhibited</string>")), 1s);
  EXPECT_THROW(rsd_checkin(*refused.ours, Clock::now() + 1s), StreamError);
}

}  // namespace
}  // namespace tarvolo::ios
