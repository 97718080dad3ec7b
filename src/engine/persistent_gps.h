#pragma once
// One long-lived link to an iPhone's location-simulation instrument, so each
// write is one round trip instead of a new process.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/task_loop.h"
#include "engine/ios/location_services.h"

namespace tarvolo {

struct PersistentGpsBudgets {
  std::chrono::duration<double> open{45.0};
  std::chrono::duration<double> write{15.0};
  std::chrono::duration<double> close{20.0};
  std::chrono::duration<double> loop_join{3.0};
};

class PersistentGPS {
 public:
  explicit PersistentGPS(
      std::shared_ptr<ios::LocationServices> services = ios::default_location_services(),
      PersistentGpsBudgets budgets = {});
  ~PersistentGPS();
  PersistentGPS(const PersistentGPS&) = delete;
  PersistentGPS& operator=(const PersistentGPS&) = delete;

  [[nodiscard]] bool connected() const { return _connected.load(); }
  [[nodiscard]] bool available() const { return _api_available; }
  [[nodiscard]] std::string last_error() const;
  [[nodiscard]] nlohmann::ordered_json status() const;
  [[nodiscard]] std::string connection_mode() const;

  bool connect(const std::string& udid, const std::string& ios_version = "");
  bool set_location(double lat, double lng);
  bool clear_location();
  void disconnect();

  // Picks the daemon's tunnel for this iPhone; null when none fits.
  [[nodiscard]] static std::shared_ptr<ios::RsdEndpoint> _select_rsd(
      const std::vector<std::shared_ptr<ios::RsdEndpoint>>& endpoints, const std::string& udid);
  [[nodiscard]] static std::string _friendly_connection_error(const std::string& error,
                                                              const std::string& strategy);

 private:
  // The objects of one open link. Loop calls hold their own reference, so a
  // call stuck in the library never touches a link that was replaced.
  struct Link {
    std::unique_ptr<ios::UserspaceTunnel> _userspace_tunnel;
    std::shared_ptr<ios::RsdEndpoint> _rsd;
    std::unique_ptr<ios::DvtChannel> _dvt;
    std::unique_ptr<ios::LocationInstrument> _location;
  };
  static std::string open_link(ios::LocationServices& services, Link& link, const std::string& udid,
                               const std::string& strategy);
  static void close_link(Link& link);
  bool on_instrument(const std::function<void(ios::LocationInstrument&)>& action);
  void set_last_error(std::string text);
  void forget_link();

  std::shared_ptr<ios::LocationServices> services_;
  const PersistentGpsBudgets budgets_;
  const bool _api_available;

  std::shared_ptr<TaskLoop> _loop;
  // Loops whose call was still stuck when they were left; joined at destruction.
  std::vector<std::shared_ptr<TaskLoop>> retired_loops_;
  std::shared_ptr<Link> link_;
  std::string _udid;
  std::atomic<bool> _connected{false};
  std::string _connection_mode = "disconnected";
  std::string _last_error;
  mutable std::mutex fields_mutex_;  // guards the fields above but _connected
  std::recursive_mutex _state_lock;  // opening and closing
};

}  // namespace tarvolo
