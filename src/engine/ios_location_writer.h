#pragma once
// The iPhone position writer: the open DTX link when there is one, else the
// command-line tool in the first of its argument formats that works. It also
// owns the tool process that holds a position or plays a GPX route.

#include <atomic>
#include <memory>
#include <mutex>

#include "common/process.h"
#include "engine/device_session.h"
#include "engine/ios/location_services.h"
#include "engine/persistent_gps.h"
#include "engine/position_writer.h"
#include "engine/shared_value.h"

namespace tarvolo {

class IosLocationWriter final : public PositionWriter {
 public:
  IosLocationWriter(const DeviceSession& session, std::shared_ptr<ios::LocationServices> services,
                    PersistentGpsBudgets budgets);

  // The write of a teleport: the link, else each tool format in turn; console
  // lines say which one worked.
  [[nodiscard]] bool write(double lat, double lng) override;
  // The write of a keep-alive or joystick tick: the link, else the known tool
  // format with a short time-out.
  [[nodiscard]] bool quick_write(double lat, double lng);
  // Takes the simulated position away and closes the link.
  ClearResult clear() override;
  // Forgets the working tool format.
  void forget_connection() override { working_format_ = -1; }

  [[nodiscard]] PersistentGPS& link() { return *link_; }
  [[nodiscard]] const PersistentGPS& link() const { return *link_; }
  // Index of the tool's argument format that worked; -1 while none is known.
  [[nodiscard]] int working_format() const { return working_format_.load(); }
  void set_working_format(int index) { working_format_ = index; }

  // The long-running tool process (a held position or a GPX player).
  [[nodiscard]] std::shared_ptr<ChildProcess> process() const { return process_.load(); }
  void adopt_process(std::shared_ptr<ChildProcess> process) { process_ = std::move(process); }
  [[nodiscard]] bool process_alive() const;
  void kill_process();

 private:
  const DeviceSession& session_;
  std::unique_ptr<PersistentGPS> link_;
  std::atomic<int> working_format_{-1};
  SharedValue<std::shared_ptr<ChildProcess>> process_;
  // A teleport's write and the tool's quick write never run together.
  std::mutex write_lock_;
};

}  // namespace tarvolo
