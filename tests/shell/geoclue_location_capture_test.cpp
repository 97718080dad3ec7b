// The GeoClue capture against a fake org.freedesktop.GeoClue2 on a private
// dbus-daemon started by the test.

#include "shell/geoclue_location_capture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "shell/mac_location_capture.h"
#include "shell/platform_location_capture.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

constexpr const char* INTROSPECTION = R"(<node>
  <interface name='org.freedesktop.GeoClue2.Manager'>
    <method name='GetClient'><arg type='o' direction='out'/></method>
  </interface>
  <interface name='org.freedesktop.GeoClue2.Client'>
    <method name='Start'/>
    <method name='Stop'/>
    <property name='DesktopId' type='s' access='readwrite'/>
    <property name='RequestedAccuracyLevel' type='u' access='readwrite'/>
    <property name='Location' type='o' access='read'/>
    <signal name='LocationUpdated'><arg type='o'/><arg type='o'/></signal>
  </interface>
  <interface name='org.freedesktop.GeoClue2.Location'>
    <property name='Latitude' type='d' access='read'/>
    <property name='Longitude' type='d' access='read'/>
    <property name='Accuracy' type='d' access='read'/>
    <property name='Timestamp' type='(tt)' access='read'/>
  </interface>
</node>)";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A private bus for one test suite: its own configuration, no activation.
class PrivateBus {
 public:
  PrivateBus() {
    test::write_text(dir_.path() / "bus.conf",
                     "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                         "</listen><auth>EXTERNAL</auth><policy context='default'>"
                         "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                         "<allow own='*'/></policy></busconfig>");
    const std::string config = "--config-file=" + (dir_.path() / "bus.conf").string();
    GError* error = nullptr;
    process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon",
                                config.c_str(), "--nofork", "--print-address=1", nullptr);
    if (!process_) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    if (line) address_ = line;
    g_free(line);
    g_object_unref(out);
  }
  ~PrivateBus() {
    if (!process_) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  GSubprocess* process_ = nullptr;
  std::string address_;
};

struct Fix {
  double latitude, longitude, accuracy;
  std::int64_t age_ms;  // taken this long before it is sent
};

enum class Refuse { none, get_client, start };

// The service on its own thread and main loop. On Start it sends each fix
// 5 ms apart, then nothing.
class FakeGeoClue {
 public:
  FakeGeoClue(const std::string& address, std::vector<Fix> fixes, Refuse refuse = Refuse::none)
      : fixes_(std::move(fixes)), refuse_(refuse) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    started.wait();
  }
  ~FakeGeoClue() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  struct Seen {
    std::string desktop_id;
    unsigned accuracy_level = 0;
    int starts = 0, stops = 0;
  };
  [[nodiscard]] Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Stop arrives just before the capture returns; wait for it briefly.
  [[nodiscard]] bool stopped_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.stops > 0; });
  }

 private:
  static constexpr const char* CLIENT_PATH = "/org/freedesktop/GeoClue2/Client/1";

  void run(const std::string& address, std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeGeoClue::on_call, &FakeGeoClue::on_get, &FakeGeoClue::on_set, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/GeoClue2/Manager",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, CLIENT_PATH, node->interfaces[1], &vtable, this,
                                      nullptr, nullptr);
    for (std::size_t i = 0; i < fixes_.size(); ++i) {
      g_dbus_connection_register_object(connection_, location_path(i).c_str(), node->interfaces[2],
                                        &vtable, this, nullptr, nullptr);
    }
    // The previous test's service may still be leaving the name.
    guint32 reply = 0;
    for (int attempt = 0; attempt < 200 && reply != 1; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(5ms);
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.GeoClue2", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (!owned) break;
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
    }
    EXPECT_EQ(reply, 1u) << "the fake could not own org.freedesktop.GeoClue2";
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static std::string location_path(std::size_t i) {
    return "/org/freedesktop/GeoClue2/Location/" + std::to_string(i + 1);
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<FakeGeoClue*>(data);
    const std::string name = method;
    const bool refused = (name == "GetClient" && self.refuse_ == Refuse::get_client) ||
                         (name == "Start" && self.refuse_ == Refuse::start);
    if (refused) {
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "org.freedesktop.DBus.Error.AccessDenied",
                                                 "'tarvolo' disallowed, no agent for UID 0");
      return;
    }
    if (name == "GetClient") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", CLIENT_PATH));
      return;
    }
    {
      std::lock_guard lock(self.mutex_);
      (name == "Start" ? self.seen_.starts : self.seen_.stops)++;
    }
    self.changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Start" && !self.fixes_.empty()) {
      // On this thread's own loop (g_timeout_add would use the global one).
      GSource* timer = g_timeout_source_new(5);
      g_source_set_callback(timer, &FakeGeoClue::send_next, &self, nullptr);
      g_source_attach(timer, g_main_context_get_thread_default());
      g_source_unref(timer);
    }
  }

  static gboolean send_next(gpointer data) {
    auto& self = *static_cast<FakeGeoClue*>(data);
    const std::size_t i = self.sent_++;
    self.sent_at_ms_.push_back(now_ms() - self.fixes_[i].age_ms);
    const std::string old_path = i == 0 ? "/" : location_path(i - 1);
    g_dbus_connection_emit_signal(self.connection_, nullptr, CLIENT_PATH,
                                  "org.freedesktop.GeoClue2.Client", "LocationUpdated",
                                  g_variant_new("(oo)", old_path.c_str(), location_path(i).c_str()),
                                  nullptr);
    return self.sent_ < self.fixes_.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char* path, const char*,
                          const char* property, GError**, gpointer data) {
    auto& self = *static_cast<FakeGeoClue*>(data);
    const std::string name = property;
    if (path == std::string(CLIENT_PATH)) {
      if (name == "DesktopId") return g_variant_new_string(self.seen().desktop_id.c_str());
      if (name == "RequestedAccuracyLevel") return g_variant_new_uint32(self.seen().accuracy_level);
      return g_variant_new_object_path(self.sent_ == 0 ? "/"
                                                       : location_path(self.sent_ - 1).c_str());
    }
    const std::size_t i =
        std::stoul(std::string(path).substr(std::string(path).rfind('/') + 1)) - 1;
    const Fix& fix = self.fixes_.at(i);
    if (name == "Latitude") return g_variant_new_double(fix.latitude);
    if (name == "Longitude") return g_variant_new_double(fix.longitude);
    if (name == "Accuracy") return g_variant_new_double(fix.accuracy);
    const std::int64_t at = self.sent_at_ms_.at(i);
    return g_variant_new("(tt)", static_cast<guint64>(at / 1000),
                         static_cast<guint64>(at % 1000 * 1000));
  }

  static gboolean on_set(GDBusConnection*, const char*, const char*, const char*,
                         const char* property, GVariant* value, GError**, gpointer data) {
    auto& self = *static_cast<FakeGeoClue*>(data);
    std::lock_guard lock(self.mutex_);
    if (property == std::string("DesktopId"))
      self.seen_.desktop_id = g_variant_get_string(value, nullptr);
    if (property == std::string("RequestedAccuracyLevel"))
      self.seen_.accuracy_level = g_variant_get_uint32(value);
    return TRUE;
  }

  std::vector<Fix> fixes_;
  Refuse refuse_;
  std::size_t sent_ = 0;                  // fake thread only
  std::vector<std::int64_t> sent_at_ms_;  // fake thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

class GeoClueCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(bus_->address().empty()); }

  // The capture's message, or "" when it returned a fix (kept in `fix_`).
  std::string capture_message(double timeout_seconds) {
    GeoClueLocationCapture capture(bus_->address());
    try {
      fix_ = capture.capture(timeout_seconds, 500.0, 30000);
      return "";
    } catch (const MacLocationError& error) {
      return error.what();
    }
  }

  static PrivateBus* bus_;
  MacLocationSnapshot fix_;
};
PrivateBus* GeoClueCapture::bus_ = nullptr;

TEST_F(GeoClueCapture, ReturnsTheFirstAcceptedFixAndStopsTheClient) {
  FakeGeoClue service(bus_->address(), {{25.0478, 121.5170, 800.0, 0},
                                        {25.0478, 121.5170, 20.0, 40000},
                                        {25.033964, 121.564468, 12.5, 200},
                                        {35.0, 139.0, 5.0, 0}});
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t before = now_ms();
  EXPECT_EQ(capture_message(10.0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fix_.latitude, 25.033964);
  EXPECT_EQ(fix_.longitude, 121.564468);
  EXPECT_EQ(fix_.accuracy_meters, 12.5);
  EXPECT_GE(fix_.captured_at_ms, before - 200);
  EXPECT_LE(fix_.captured_at_ms, now_ms() - 200);
  EXPECT_TRUE(service.stopped_within(2s));
  const auto seen = service.seen();
  EXPECT_EQ(seen.desktop_id, "tarvolo");
  EXPECT_EQ(seen.accuracy_level, GEOCLUE_ACCURACY_EXACT);
  EXPECT_EQ(seen.starts, 1);
}

TEST_F(GeoClueCapture, EndsWithTheLastRejectionOrTheTimeOut) {
  const struct {
    std::vector<Fix> fixes;
    std::string message;
  } cases[] = {
      {{{25.0, 121.0, 20.0, 31000}}, "真實位置已過期，請重新讀取後再試。"},
      {{{25.0, 121.0, 20.0, 31000}, {25.0, 121.0, 800.0, 0}},
       "真實位置精度不足，請到窗邊或戶外後重試。"},
      {{{0.0, 0.0, 20.0, 0}}, "電腦回傳的真實位置超出有效範圍，請重新嘗試。"},
      {{{25.0, 121.0, 20.0, -5000}}, "真實位置已過期，請重新讀取後再試。"},
      {{}, GEOCLUE_TIMEOUT_MESSAGE},
  };
  for (const auto& c : cases) {
    FakeGeoClue service(bus_->address(), c.fixes);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_message(0.3), c.message);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(service.stopped_within(2s));
  }
}

TEST_F(GeoClueCapture, ReportsAMissingServiceARefusalAndAnUnreachableBusAtOnce) {
  const auto quick = [](const auto& run) {
    const auto started = std::chrono::steady_clock::now();
    run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  };
  quick([&] { EXPECT_EQ(capture_message(10.0), GEOCLUE_NO_SERVICE_MESSAGE); });
  for (const Refuse refuse : {Refuse::get_client, Refuse::start}) {
    FakeGeoClue service(bus_->address(), {{25.0, 121.0, 20.0, 0}}, refuse);
    quick([&] { EXPECT_EQ(capture_message(10.0), GEOCLUE_PERMISSION_MESSAGE); });
  }
  quick([&] {
    GeoClueLocationCapture capture("unix:path=/nonexistent/tarvolo-bus");
    try {
      (void)capture.capture(10.0, 500.0, 30000);
      ADD_FAILURE();
    } catch (const MacLocationError& error) {
      EXPECT_STREQ(error.what(), GEOCLUE_NO_BUS_MESSAGE);
    }
  });
  EXPECT_THROW((void)GeoClueLocationCapture(bus_->address()).capture(0.0, 500.0, 30000),
               std::invalid_argument);
}

TEST_F(GeoClueCapture, TheApplicationHoldsThePlatformCaptureOnTheDevelopmentBus) {
  test::TempDir data;
  const test::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  const test::ScopedEnv bus(DEV_GEOCLUE_BUS_ENV, bus_->address());
  const auto app = api::ApiApp::load({}, {}, make_platform_location_capture(dev_run_settings()));
  ASSERT_NE(app->location_capture(), nullptr);
  FakeGeoClue service(bus_->address(), {{48.8584, 2.2945, 30.0, 0}});
  const auto fix = app->location_capture()->capture(10.0, 500.0, 30000);
  EXPECT_EQ(fix.latitude, 48.8584);
  EXPECT_EQ(fix.longitude, 2.2945);
}

TEST(MacLocationCapture, OtherBuildsSayTheyCannotReadTheMac) {
  for (const double timeout : {15.0, 0.0}) {
    try {
      (void)MacLocationCapture().capture(timeout, 500.0, 30000);
      ADD_FAILURE();
    } catch (const MacLocationError& error) {
      EXPECT_STREQ(error.what(), "此版本無法讀取 Mac 真實位置。");
    }
  }
}

}  // namespace
}  // namespace tarvolo
