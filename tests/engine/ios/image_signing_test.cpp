/*
 * Tests building the personalization signing request, reading the signing service's answer and
 * fetching the ticket over HTTPS. Requests built from a build-manifest fixture and fixed phone
 * identities are compared with expected lists through canonical(), which sorts dictionary keys so
 * only content matters. Answer parsing is checked for the ticket and for the error kind of each
 * refused or unreadable answer. The fetch test runs a local HTTPS server that records what the
 * client sent, then points the client at paths that refuse, redirect or cannot be reached.
 */
#include "engine/ios/image_signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "common/http_client.h"
#include "engine/ios/ios_fixtures.h"
#include "fakes/https_server.h"

namespace tarvolo::ios {
namespace {

using Kind = ImageSigningError::Kind;

// Parses a fixture in binary or XML form; a missing or unparseable fixture fails the test at once
// instead of yielding a null list.
PlistPtr read_plist_fixture(const std::string& name) {
  const auto bytes = test::read_ios_fixture(name);
  if (!bytes) throw std::runtime_error("missing fixture " + name);
  plist_t node = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &node);
  if (!node) throw std::runtime_error("unreadable fixture " + name);
  return PlistPtr(node);
}

// Copies a string node's value and frees the copy libplist allocated; a null value gives an empty
// string.
std::string plist_string_of(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// A plist as text with dictionary keys sorted, so two lists compare by
// content whatever order their writers chose.
std::string canonical(plist_t node) {
  // Recursive: dictionaries are rebuilt in sorted key order, arrays keep their order, and each
  // scalar gets a marked form, so a 1 and a "1" never compare equal.
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      std::map<std::string, std::string> items;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // A null key means the iterator is past the last entry.
        if (!key) break;
        items[key] = canonical(value);
        std::free(key);
      }
      // The iterator is freed with std::free once the walk ends.
      std::free(iter);
      std::string out = "{";
      for (const auto& [key, value] : items) out += key + "=" + value + ";";
      return out + "}";
    }
    case PLIST_ARRAY: {
      std::string out = "[";
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
        out += canonical(plist_array_get_item(node, i)) + ",";
      return out + "]";
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v ? "true" : "false";
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return "u" + std::to_string(v);
    }
    case PLIST_STRING:
      return "\"" + plist_string_of(node) + "\"";
    case PLIST_DATA: {
      uint64_t size = 0;
      const char* bytes = plist_get_data_ptr(node, &size);
      std::string out = "<";
      for (uint64_t i = 0; i < size; ++i)
        out += std::to_string(static_cast<unsigned char>(bytes[i])) + " ";
      return out + ">";
    }
    default:
      return "?";
  }
}

// A phone with the given board and chip, both as fields and in the full identifier dictionary,
// plus one extra identifier.
PersonalizationIdentifiers fixture_phone(uint64_t board = 0x0C, uint64_t chip = 0x8010) {
  PersonalizationIdentifiers phone;
  phone.board_id = board;
  phone.chip_id = chip;
  phone.all.reset(plist_new_dict());
  plist_dict_set_item(phone.all.get(), "BoardId", plist_new_uint(board));
  plist_dict_set_item(phone.all.get(), "ChipID", plist_new_uint(chip));
  plist_dict_set_item(phone.all.get(), "Ap,SikaFuse", plist_new_uint(0));
  return phone;
}

// Fixed identity, nonce and UUID, so every run builds the same request as the fixtures.
constexpr uint64_t ECID = 0x1A2B3C4D5E6F70;
const std::string NONCE(32, '\x4e');
constexpr const char* UUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// The requests for the fixture image equal the ones the public references'
// algorithm gives for the same identities (fixture README): a published
// identity, and a constructed one with untrusted, digest-less and info-less
// entries and an action to ignore.
TEST(ImageSigning, RequestMatchesTheDocumentedForm) {
  PlistPtr manifest = read_plist_fixture("image/BuildManifest.plist");
  const std::tuple<const char*, uint64_t, uint64_t> cases[] = {
      {"image/signing_request.plist", 0x0C, 0x8010},
      {"image/signing_request_edge_cases.plist", 0x0E, 0x8110},
  };
  for (const auto& [fixture, board, chip] : cases) {
    PlistPtr expected = read_plist_fixture(fixture);
    PlistPtr request =
        build_signing_request(manifest.get(), fixture_phone(board, chip), ECID, NONCE, UUID);
    // Compared by content, as the fixtures and the builder may write keys in different orders.
    EXPECT_EQ(canonical(request.get()), canonical(expected.get())) << fixture;
  }
}

TEST(ImageSigning, IdentityChoiceAndBadManifests) {
  PlistPtr manifest = read_plist_fixture("image/BuildManifest.plist");
  // Same chip, another board: the first identity of the fixture, not the second.
  PlistPtr other =
      build_signing_request(manifest.get(), fixture_phone(0x0D, 0x8010), ECID, NONCE, UUID);
  // The request takes ApBoardID from the phone, 0x0D, not from the identity it chose.
  uint64_t board = 0;
  plist_get_uint_val(plist_dict_get_item(other.get(), "ApBoardID"), &board);
  EXPECT_EQ(board, 0x0Du);

  // An empty identity list gives no match; a missing or non-array list and a matching identity
  // without a Manifest dictionary are bad manifests.
  const std::pair<const char*, Kind> cases[] = {
      {"<dict><key>BuildIdentities</key><array/></dict>", Kind::no_matching_identity},
      {"<dict/>", Kind::bad_manifest},
      {"<dict><key>BuildIdentities</key><string>x</string></dict>", Kind::bad_manifest},
      {"<dict><key>BuildIdentities</key><array><dict><key>ApBoardID</key><string>0x0C</string>"
       "<key>ApChipID</key><string>0x8010</string></dict></array></dict>",
       Kind::bad_manifest},
      // "12abc" is no number: the identity does not match.
      {"<dict><key>BuildIdentities</key><array><dict><key>ApBoardID</key><string>12abc</string>"
       "<key>ApChipID</key><string>0x8010</string><key>Manifest</key><dict/></dict></array></dict>",
       Kind::no_matching_identity},
  };
  for (const auto& [xml, kind] : cases) {
    const std::string text =
        std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") + xml + "</plist>";
    plist_t node = nullptr;
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &node);
    PlistPtr bad(node);
    try {
      (void)build_signing_request(bad.get(), fixture_phone(), ECID, NONCE, UUID);
      // Reached only if building succeeded where it should have thrown.
      ADD_FAILURE() << xml;
    } catch (const ImageSigningError& error) {
      EXPECT_EQ(error.kind(), kind) << xml;
    }
  }
  // Integers are accepted as well as strings.
  const std::string integers =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BuildIdentities</key><array><dict>"
      "<key>ApBoardID</key><integer>12</integer><key>ApChipID</key><integer>32784</integer>"
      "<key>Manifest</key><dict/></dict></array></dict></plist>";
  plist_t node = nullptr;
  plist_from_xml(integers.data(), static_cast<uint32_t>(integers.size()), &node);
  PlistPtr plain(node);
  EXPECT_NO_THROW((void)build_signing_request(plain.get(), fixture_phone(), ECID, NONCE, UUID));
}

TEST(ImageSigning, AnswersOfTheService) {
  const auto fixture = test::read_ios_fixture("image/signing_answer.txt");
  ASSERT_TRUE(fixture);
  EXPECT_EQ(ticket_from_signing_answer(*fixture), std::string("IM4M\x30\x82"
                                                              "fixture-ticket"));

  const std::string ticket_plist =
      "<?xml version=\"1.0\"?><plist "
      "version=\"1.0\"><dict><key>ApImg4Ticket</key><data>AQID</data></dict></plist>";
  // A success needs STATUS 0 and MESSAGE exactly SUCCESS; a misspelt message counts as refused,
  // and a missing, unparseable, ticketless or empty ticket is a bad answer.
  const std::pair<std::string, std::optional<Kind>> cases[] = {
      {"MESSAGE=SUCCESS&STATUS=0&REQUEST_STRING=" + ticket_plist, std::nullopt},  // order is free
      {"STATUS=94&MESSAGE=This device isn't eligible for the requested build.", Kind::refused},
      {"STATUS=0&MESSAGE=SUCCES&REQUEST_STRING=" + ticket_plist, Kind::refused},
      {"STATUS=0&MESSAGE=SUCCESS", Kind::bad_answer},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=garbage", Kind::bad_answer},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist "
       "version=\"1.0\"><dict/></plist>",
       Kind::bad_answer},
      {"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist "
       "version=\"1.0\"><dict>"
       "<key>ApImg4Ticket</key><data></data></dict></plist>",
       Kind::bad_answer},
      {"<html>Service Unavailable</html>", Kind::bad_answer},
      {"", Kind::bad_answer},
  };
  for (const auto& [body, kind] : cases) {
    if (!kind) {
      // The ticket data in the plist is the bytes 01 02 03.
      EXPECT_EQ(ticket_from_signing_answer(body), "\x01\x02\x03") << body;
      continue;
    }
    try {
      (void)ticket_from_signing_answer(body);
      ADD_FAILURE() << body;
    } catch (const ImageSigningError& error) {
      EXPECT_EQ(error.kind(), *kind) << body;
    }
  }
}

// The real client against a local HTTPS signing service.
TEST(ImageSigning, FetchesTheTicketOverHttps) {
  test::HttpsServer server;
  std::mutex mutex;  // the handler runs on the server's thread
  std::string received_body, received_type, received_agent;
  const auto answer = test::read_ios_fixture("image/signing_answer.txt");
  ASSERT_TRUE(answer);
  // Records the body and two headers so the test can check exactly what the client sent.
  server.server().Post("/TSS/controller",
                       [&](const httplib::Request& request, httplib::Response& response) {
                         std::lock_guard lock(mutex);
                         received_body = request.body;
                         received_type = request.get_header_value("Content-Type");
                         received_agent = request.get_header_value("User-Agent");
                         response.set_content(*answer, "text/plain");
                       });
  server.server().Post("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
    // Redirects to another host; the fetch must report this as unreachable instead of following to
    // a ticket.
    response.set_redirect("https://example.invalid/TSS/controller", 307);
  });
  server.server().Post("/refuse", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content("STATUS=100&MESSAGE=An internal error occurred.", "text/plain");
  });
  server.start();
  // A client that trusts the test certificate authority, which signed the local server's
  // certificate.
  auto http = make_http_client(test::test_authority().ca_cert);
  PlistPtr manifest = read_plist_fixture("image/BuildManifest.plist");
  PlistPtr request = build_signing_request(manifest.get(), fixture_phone(), ECID, NONCE, UUID);

  // The URL, a list of names, and a timeout.
  SigningService service{
      server.url("/TSS/controller?action=2"), {"127.0.0.1"}, std::chrono::seconds(5)};
  EXPECT_EQ(fetch_signing_ticket(*http, service, request.get()), std::string("IM4M\x30\x82"
                                                                             "fixture-ticket"));
  // Locked again because the handler's thread wrote these strings.
  std::unique_lock lock(mutex);
  EXPECT_EQ(received_type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(received_agent, "InetURL/1.0");
  plist_t sent = nullptr;
  plist_from_xml(received_body.data(), static_cast<uint32_t>(received_body.size()), &sent);
  PlistPtr sent_owned(sent);
  ASSERT_TRUE(sent);
  // The body the server received parses back to the same request.
  EXPECT_EQ(canonical(sent), canonical(request.get()));
  // Released before the next requests, whose handlers may take the lock.
  lock.unlock();

  // A refusing server, a redirect, a list naming only localhost, plain HTTP, and a port with no
  // server: only the first is refused, the rest are unreachable.
  const std::pair<SigningService, Kind> failures[] = {
      {{server.url("/refuse"), {"127.0.0.1"}, std::chrono::seconds(5)}, Kind::refused},
      {{server.url("/elsewhere"), {"127.0.0.1"}, std::chrono::seconds(5)}, Kind::unreachable},
      {{server.url("/TSS/controller"), {"localhost"}, std::chrono::seconds(5)}, Kind::unreachable},
      {{"http://127.0.0.1:" + std::to_string(server.port()) + "/TSS/controller",
        {"127.0.0.1"},
        std::chrono::seconds(5)},
       Kind::unreachable},
      {{"https://127.0.0.1:1/TSS/controller", {"127.0.0.1"}, std::chrono::seconds(5)},
       Kind::unreachable},
  };
  for (const auto& [bad, kind] : failures) {
    try {
      (void)fetch_signing_ticket(*http, bad, request.get());
      ADD_FAILURE() << bad.url;
    } catch (const ImageSigningError& error) {
      EXPECT_EQ(error.kind(), kind) << bad.url << ": " << error.what();
    }
  }
  // An authority the client does not know.
  auto stranger = make_http_client(test::test_authority().other_ca_cert);
  EXPECT_THROW((void)fetch_signing_ticket(*stranger, service, request.get()), ImageSigningError);
}

}  // namespace
}  // namespace tarvolo::ios
