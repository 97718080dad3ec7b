/*
 * Exercises PersistentGPS against a FakeLocationServices that logs every device operation as a
 * string, so each test checks both the returned flag and the exact sequence of opens, writes and
 * closes. A connect opens either a userspace link or a privileged tunnel, picked by the version
 * string, then a dvt service on top; set, clear and disconnect act on whatever link is open. The
 * fixture builds each PersistentGPS with short time budgets so timeout paths end quickly. The
 * static helpers _select_rsd and _friendly_connection_error are tested directly as pure functions.
 */
#include "engine/persistent_gps.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_location_services.h"

namespace tarvolo {
namespace {

using test::FakeLocationServices;
using namespace std::chrono_literals;

// Budgets are small so timeout paths stay short: the stuck-write test's 600 ms fake delay overruns
// the 200 ms write budget.
PersistentGpsBudgets short_budgets() {
  PersistentGpsBudgets b;
  b.open = 2s;
  b.write = 200ms;
  b.close = 500ms;
  b.loop_join = 500ms;
  return b;
}

class PersistentGpsTest : public ::testing::Test {
 protected:
  // The fake is shared with every PersistentGPS that make() builds, so a test can change its error
  // fields between calls and see the effect on the next connect, write or clear.
  std::shared_ptr<FakeLocationServices> fake_ = std::make_shared<FakeLocationServices>();
  std::unique_ptr<PersistentGPS> make() {
    return std::make_unique<PersistentGPS>(fake_, short_budgets());
  }
};

// With the layer reported unavailable, connect fails before anything reaches the fake, which the
// empty call log confirms.
TEST_F(PersistentGpsTest, UnavailableLayerRefuses) {
  fake_->is_available = false;
  auto gps = make();
  EXPECT_FALSE(gps->available());
  EXPECT_FALSE(gps->connect("U1", "17.4"));
  EXPECT_EQ(gps->last_error(), "iOS 連線元件未完整安裝，請重新安裝桌面版。");
  EXPECT_TRUE(fake_->calls().empty());
  // The layer of this build has the native RemoteXPC/DTX stack.
  EXPECT_TRUE(PersistentGPS().available());
}

// Unknown, empty and pre-17 versions are all refused by the version check alone; the call log
// stays empty after all three attempts.
TEST_F(PersistentGpsTest, UnsupportedVersionsNeverTouchTheDevice) {
  auto gps = make();
  for (const char* version : {"Unknown", "", "16.7.2"}) {
    EXPECT_FALSE(gps->connect("U1", version));
    EXPECT_EQ(gps->last_error(), "Tarvolo 桌面版目前支援 iOS 17 以上。");
  }
  EXPECT_TRUE(fake_->calls().empty());
}

// The expected log fixes the order: userspace opens before dvt, and disconnect closes in reverse,
// location first and userspace last. After disconnect, set and clear both return false.
TEST_F(PersistentGpsTest, UserspaceOpenWriteClearClose) {
  auto gps = make();
  ASSERT_TRUE(gps->connect("U1", "17.4.1"));
  EXPECT_TRUE(gps->connected());
  EXPECT_EQ(gps->status(),
            nlohmann::ordered_json(
                {{"available", true}, {"connected", true}, {"mode", "userspace"}, {"error", ""}}));
  EXPECT_TRUE(gps->connect("U1", "17.4.1"));  // same iPhone: nothing reopened
  EXPECT_EQ(fake_->count("userspace:"), 1);
  EXPECT_TRUE(gps->set_location(25.0, 121.5));
  EXPECT_TRUE(gps->clear_location());
  gps->disconnect();
  EXPECT_FALSE(gps->connected());
  EXPECT_EQ(gps->status()["mode"], "disconnected");
  EXPECT_EQ(fake_->calls(),
            (std::vector<std::string>{"userspace:U1", "dvt:U1", "set:25.000000,121.500000", "clear",
                                      "close:location", "close:dvt", "close:userspace"}));
  EXPECT_FALSE(gps->set_location(1, 1));
  EXPECT_FALSE(gps->clear_location());
}

// Version 17.2 goes straight to the tunnel daemon, so a refused daemon yields the tunnel message
// with no userspace attempt; once the fake lists U1, the same object connects in privileged_tunnel
// mode and disconnect closes the rsd link.
TEST_F(PersistentGpsTest, PrivilegedTunnelNeverTriesUserspace) {
  fake_->tunneld_error = "Connection refused";
  auto gps = make();
  EXPECT_FALSE(gps->connect("U1", "17.2"));
  EXPECT_EQ(fake_->count("userspace:"), 0);
  EXPECT_EQ(gps->last_error(),
            "iOS 17.0–17.3 需要舊式管理員 tunnel；建議先將 iPhone 更新到 iOS 17.4 以上。");
  EXPECT_FALSE(gps->connected());

  fake_->tunneld_error.clear();
  fake_->tunneld_udids = {"U1"};
  ASSERT_TRUE(gps->connect("U1", "17.2"));
  EXPECT_EQ(gps->status()["mode"], "privileged_tunnel");
  gps->disconnect();
  EXPECT_EQ(fake_->count("close:rsd"), 1);
}

// Userspace fails and the tunnel fallback is tried exactly once and fails too; last_error is the
// message that matches the pairing failure, not the daemon error.
TEST_F(PersistentGpsTest, UserspaceFailureFallsBackAndReportsBoth) {
  fake_->userspace_error = "Pairing dialog was rejected";
  fake_->tunneld_error = "daemon not running";
  auto gps = make();
  EXPECT_FALSE(gps->connect("U1", "17.5"));
  EXPECT_EQ(fake_->count("tunneld"), 1);
  EXPECT_EQ(gps->last_error(), "iPhone 尚未信任這部電腦。請解鎖手機、重新插線並點選信任。");

  fake_->userspace_error = "boom";
  fake_->tunneld_udids = {"OTHER"};
  fake_->tunneld_error.clear();
  ASSERT_TRUE(gps->connect("U1", "17.5"));  // the only tunnel is taken even without a match
  EXPECT_EQ(gps->status()["mode"], "privileged_tunnel");
}

// dvt fails after userspace opened, so both are closed and the mode returns to disconnected; the
// Developer Mode text picks the Developer Mode message.
TEST_F(PersistentGpsTest, DvtFailureClosesWhatWasOpened) {
  fake_->instrument_error = "Developer Mode is disabled";
  auto gps = make();
  EXPECT_FALSE(gps->connect("U1", "17.4"));
  EXPECT_EQ(gps->last_error(),
            "iPhone 尚未開啟 Developer Mode，請在隱私權與安全性中開啟後重新啟動手機。");
  EXPECT_EQ(fake_->count("close:dvt"), 1);
  EXPECT_EQ(fake_->count("close:userspace"), 1);
  EXPECT_EQ(gps->status()["mode"], "disconnected");
}

// A failed write drops the whole link instead of keeping a broken one, and a later connect on the
// same object opens a new one.
TEST_F(PersistentGpsTest, FailedWriteClosesTheLinkAndReconnectWorks) {
  auto gps = make();
  ASSERT_TRUE(gps->connect("U1", "17.4"));
  fake_->set_error = "Broken pipe";
  EXPECT_FALSE(gps->set_location(1, 2));
  EXPECT_FALSE(gps->connected());
  EXPECT_EQ(gps->status()["mode"], "disconnected");
  fake_->set_error.clear();
  ASSERT_TRUE(gps->connect("U1", "17.4"));
  EXPECT_TRUE(gps->set_location(1, 2));
}

// set_location gives up once the 200 ms write budget passes, marks the link disconnected and
// returns while the delayed fake call keeps running on its own.
TEST_F(PersistentGpsTest, StuckWriteTimesOutAndNeverHangs) {
  auto gps = make();
  ASSERT_TRUE(gps->connect("U1", "17.4"));
  fake_->set_delay_ms = 600;  // longer than the write budget
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gps->set_location(1, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(gps->connected());
  fake_->set_delay_ms = 0;
  ASSERT_TRUE(gps->connect("U1", "17.4"));  // a fresh link, untouched by the stuck call
  EXPECT_TRUE(gps->set_location(3, 4));
  gps->disconnect();
  std::this_thread::sleep_for(700ms);  // let the abandoned call finish before the fake goes
}

// Unlike a failed write, a failed clear keeps the link connected and reports the raw error after a
// fixed prefix.
TEST_F(PersistentGpsTest, FailedClearKeepsTheLinkOpen) {
  auto gps = make();
  ASSERT_TRUE(gps->connect("U1", "17.4"));
  fake_->clear_error = "no simulation running";
  EXPECT_FALSE(gps->clear_location());
  EXPECT_EQ(gps->last_error(), "清除 iPhone 模擬位置失敗：no simulation running");
  EXPECT_TRUE(gps->connected());
}

// Connecting a different UDID closes U1's userspace link before opening one for U2.
TEST_F(PersistentGpsTest, SwitchingIphonesClosesTheOldLink) {
  auto gps = make();
  ASSERT_TRUE(gps->connect("U1", "17.4"));
  ASSERT_TRUE(gps->connect("U2", "18.1"));
  EXPECT_EQ(fake_->count("close:userspace"), 1);
  EXPECT_EQ(fake_->count("userspace:U2"), 1);
  gps->disconnect();
  gps->disconnect();  // nothing open: only prints
}

// Six threads each write 20 positions while a seventh reads status; all 120 writes must succeed
// and all 120 must reach the fake.
TEST_F(PersistentGpsTest, ConcurrentWritersAreSerialised) {
  auto gps = make();
  ASSERT_TRUE(gps->connect("U1", "17.4"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ok += gps->set_location(t, i);
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)gps->status();
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 120);
  EXPECT_EQ(fake_->count("set:"), 120);
}

// An endpoint is chosen when its id equals the UDID, is contained in it or contains it; with no
// match a sole endpoint is taken, and two unmatched endpoints or an empty list give nothing.
TEST(SelectRsd, MatchingRules) {
  auto fake = std::make_shared<FakeLocationServices>();
  auto endpoints = [&](std::vector<std::string> ids) {
    fake->tunneld_udids = std::move(ids);
    return fake->list_tunneld_endpoints();
  };
  auto pick = [&](std::vector<std::string> ids, const std::string& udid) -> std::string {
    auto chosen = PersistentGPS::_select_rsd(endpoints(std::move(ids)), udid);
    return chosen ? chosen->udid() : "<none>";
  };
  EXPECT_EQ(pick({"ZZ", "00008030-ABC"}, "00008030-ABC"), "00008030-ABC");
  EXPECT_EQ(pick({"X", "ABC"}, "00008030-ABC"), "ABC");  // contained in the identifier
  // The empty id here is not chosen over the id that contains the UDID.
  EXPECT_EQ(pick({"", "00008030-ABC-1"}, "00008030-ABC"), "00008030-ABC-1");  // contains it
  EXPECT_EQ(pick({"OTHER"}, "U1"), "OTHER");                                  // the only one
  EXPECT_EQ(pick({"O1", "O2"}, "U1"), "<none>");
  EXPECT_EQ(pick({}, "U1"), "<none>");
}

// The first case carries both Developer Mode and pairing text and gets the Developer Mode message;
// an unmatched error is trimmed and placed after a generic prefix, and an empty one yields that
// prefix followed by ConnectionError.
TEST(FriendlyError, RulesInOrder) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Developer Mode disabled; not paired", "userspace",
       "iPhone 尚未開啟 Developer Mode，請在隱私權與安全性中開啟後重新啟動手機。"},
      {"Invalid Host ID", "userspace", "iPhone 尚未信任這部電腦。請解鎖手機、重新插線並點選信任。"},
      {"Device is Password Protected", "userspace", "iPhone 目前鎖定，請解鎖後再連線。"},
      {"connection refused", "privileged_tunnel",
       "iOS 17.0–17.3 需要舊式管理員 tunnel；建議先將 iPhone 更新到 iOS 17.4 以上。"},
      {"userspace: Device not found", "userspace",
       "找不到可用的 iPhone 連線。請使用可傳輸資料的 USB 線並保持手機解鎖。"},
      {"  weird failure \n", "userspace", "iPhone 開發者連線建立失敗：weird failure"},
      {"", "userspace", "iPhone 開發者連線建立失敗：ConnectionError"},
  };
  // Streaming the raw error makes a failing case name itself.
  for (const auto& [error, strategy, expected] : cases)
    EXPECT_EQ(PersistentGPS::_friendly_connection_error(error, strategy), expected) << error;
}

}  // namespace
}  // namespace tarvolo
