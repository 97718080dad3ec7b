// Teleport latency through the API: to a fake persistent iPhone link (one
// call per write) and to the fake adb Android phone (three adb runs per write).

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "api/app.h"
#include "api/local_guard.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

using namespace std::chrono;
using tarvolo::api::ApiApp;

namespace {

// The destructor stops the app and joins its serving thread, so each block in main shuts its
// server down at scope end.
struct Running {
  std::unique_ptr<ApiApp> app;
  std::thread thread;
  int port = 0;
  ~Running() {
    app->stop();
    thread.join();
  }
};

// bind_to_any_port picks a free loopback port. The thread captures r by reference, and the wait
// loop keeps clients from connecting before the server runs.
void start(Running& r, tarvolo::SimulatorDeps deps) {
  r.app = ApiApp::load(std::move(deps));
  r.port = r.app->server().bind_to_any_port("127.0.0.1");
  r.thread = std::thread([&r] { r.app->serve(); });
  while (!r.app->server().is_running()) std::this_thread::sleep_for(milliseconds(1));
}

// Connects the device once, then times each teleport over one kept-alive, no-delay connection.
// Success is judged by searching the reply for "success":true. Latitudes are "25." followed by i,
// so i 3 gives 25.3 and i 12 gives 25.12. Returns -1 if connecting fails.
double median_teleport_ms(Running& r, const std::string& udid, int count) {
  httplib::Client c("127.0.0.1", r.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers headers{
      {"Cookie", std::string(tarvolo::api::LOCAL_API_COOKIE) + "=" + r.app->token()}};
  auto connected =
      c.Post("/api/devices/connect", headers, "{\"udid\":\"" + udid + "\"}", "application/json");
  if (!connected || connected->body.find("\"success\":true") == std::string::npos) {
    std::fprintf(stderr, "connect failed: %s\n", connected ? connected->body.c_str() : "no answer");
    return -1;
  }
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const std::string body = "{\"lat\":25." + std::to_string(i) + ",\"lng\":121.5}";
    const auto t0 = steady_clock::now();
    auto res = c.Post("/api/teleport", headers, body, "application/json");
    times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!res || res->status != 200) std::fprintf(stderr, "teleport failed\n");
  }
  std::sort(times.begin(), times.end());
  // The median is the element at count/2: index 100 of 200 samples.
  return times[times.size() / 2];
}

}  // namespace

int main() {
  tarvolo::test::TempDir data;
  // XDG_DATA_HOME points at the temporary directory for the run.
  tarvolo::test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  tarvolo::test::FakeAdb adb;
  // Each pattern is answered with an exit code and optional output; the last pattern, "*", answers
  // 1 for every other adb command.
  adb.set_scenario({
      {"devices -l", 0, "List of devices attached\nPHONE1 device usb:1 model:Pixel\n"},
      {"devices", 0, "List of devices attached\nPHONE1\tdevice\n"},
      {"-s * shell getprop *", 0, "x"},
      {"-s * shell appops get *", 0, "MOCK_LOCATION: allow"},
      {"-s * shell appops set *", 0},
      {"-s * shell cmd location providers *", 0},
      {"*", 1},
  });
  {
    // The first app sees one fake iPhone, IPHONE1, with its values.
    auto iphones = std::make_shared<tarvolo::test::FakeDeviceServices>();
    tarvolo::test::FakeIphone phone;
    phone.serial = "IPHONE1";
    phone.values = tarvolo::test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
    iphones->add(phone);
    tarvolo::SimulatorDeps deps;
    deps.device_services = iphones;
    deps.location_services = std::make_shared<tarvolo::test::FakeLocationServices>();
    Running r;
    start(r, deps);
    std::printf("teleport to a fake persistent iPhone link: median %.2f ms (200 teleports)\n",
                median_teleport_ms(r, "IPHONE1", 200));
  }
  {
    tarvolo::SimulatorDeps deps;
    // This app's device services hold no iPhone; its teleports go to PHONE1, listed by the fake
    // adb scenario.
    deps.device_services = std::make_shared<tarvolo::test::FakeDeviceServices>();
    deps.location_services = std::make_shared<tarvolo::test::FakeLocationServices>();
    Running r;
    start(r, deps);
    std::printf("teleport to the fake adb Android phone: median %.2f ms (40 teleports)\n",
                median_teleport_ms(r, "PHONE1", 40));
  }
  return 0;
}
