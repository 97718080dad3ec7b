#pragma once
// A scriptable stand-in for the iOS device-services layer: phones are plain
// records that tests add, change and remove while the program runs; failures,
// slow calls and calls that hang until released are set per phone or per call.
// Thread-safe; hold it in a shared_ptr because calls that outlive their budget
// keep it alive.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ios/device_services.h"

namespace tarvolo::test {

struct FakeFailure {
  std::string type_name = "DeviceServicesError";
  std::string message;
};

// The usual lockdown values of a phone.
inline nlohmann::json iphone_values(const std::string& name,
                                    const std::string& product_type = "iPhone15,2",
                                    const std::string& version = "17.4.1") {
  return {{"DeviceName", name}, {"ProductType", product_type}, {"ProductVersion", version}};
}

struct FakeIphone {
  std::string serial;
  std::string connection_type = "USB";  // as usbmux names it: "USB" or "Network"
  nlohmann::json values = iphone_values("iPhone");
  bool paired = true;  // AutoPair::off fails while false
  std::optional<FakeFailure> pairing_error =
      std::nullopt;  // AutoPair::on on an unpaired phone fails with this (trust pending)
  std::optional<FakeFailure> open_error = std::nullopt;  // every lockdown open fails with this
  std::optional<FakeFailure> values_error = std::nullopt;
  std::optional<bool> developer_mode = false;  // nullopt: the status cannot be read
  std::optional<FakeFailure> reveal_error = std::nullopt;
};

enum class FakeCall { list, open, values, developer_mode, reveal, close };

class FakeDeviceServices : public ios::DeviceServices,
                           public std::enable_shared_from_this<FakeDeviceServices> {
 public:
  ~FakeDeviceServices() override = default;

  // --- scripting ---------------------------------------------------------
  // Adds a usbmux entry; the same serial twice models USB plus Wi-Fi.
  void add(FakeIphone phone) {
    std::lock_guard lock(mutex_);
    phones_.push_back(std::move(phone));
  }
  // Removes every entry of the serial (the phone was unplugged).
  void remove(const std::string& serial) {
    std::lock_guard lock(mutex_);
    std::erase_if(phones_, [&](const FakeIphone& p) { return p.serial == serial; });
  }
  // Changes every entry of the serial.
  void update(const std::string& serial, const std::function<void(FakeIphone&)>& change) {
    std::lock_guard lock(mutex_);
    for (auto& p : phones_)
      if (p.serial == serial) change(p);
  }
  void fail_listing(std::optional<FakeFailure> failure) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(failure);
  }
  // Calls of this kind wait until release() (or the fake's own 10 s safety cap).
  void hold(FakeCall call) {
    std::lock_guard lock(mutex_);
    held_[call] = true;
  }
  // Lets every held call go and stops holding.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
      ++release_generation_;
    }
    cv_.notify_all();
  }
  // Calls of this kind take this long.
  void delay(FakeCall call, std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    delays_[call] = duration;
  }
  // Waits until a held call of this kind has started; false after `timeout`.
  bool wait_until_held(FakeCall call, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_[call] > 0; });
  }

  // --- observation -------------------------------------------------------
  // Every call in order: "list", "open SERIAL pair=on|off", "values SERIAL",
  // "developer_mode SERIAL", "reveal SERIAL", "close SERIAL".
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] int count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  // Lockdown clients opened and not yet closed.
  [[nodiscard]] int open_clients() const {
    std::lock_guard lock(mutex_);
    return live_clients_;
  }
  [[nodiscard]] int reveals_accepted(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = revealed_.find(serial);
    return it == revealed_.end() ? 0 : it->second;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // --- DeviceServices ------------------------------------------------------
  std::vector<ios::UsbmuxDevice> list_devices() override {
    enter(FakeCall::list, "list");
    std::lock_guard lock(mutex_);
    if (listing_error_)
      throw ios::DeviceServicesError(listing_error_->type_name, listing_error_->message);
    std::vector<ios::UsbmuxDevice> out;
    for (const auto& p : phones_) out.push_back({p.serial, p.connection_type});
    return out;
  }

  std::unique_ptr<ios::LockdownClient> open_lockdown(const std::string& serial,
                                                     const std::string& connection_type,
                                                     ios::AutoPair pairing) override {
    const bool pair = pairing == ios::AutoPair::on;
    enter(FakeCall::open, "open " + serial + (pair ? " pair=on" : " pair=off"));
    std::lock_guard lock(mutex_);
    FakeIphone* phone = find(serial, connection_type);
    if (!phone)
      throw ios::DeviceServicesError("NoDeviceConnectedError", "device not found: " + serial);
    if (phone->open_error) throw failure(*phone->open_error);
    if (!phone->paired) {
      if (!pair)
        throw ios::DeviceServicesError("NotPairedError", "device is not paired with this computer");
      if (phone->pairing_error) throw failure(*phone->pairing_error);
      phone->paired = true;
    }
    ++live_clients_;
    return std::make_unique<Client>(shared_from_this(), serial, connection_type);
  }

 private:
  class Client : public ios::LockdownClient {
   public:
    Client(std::shared_ptr<FakeDeviceServices> owner, std::string serial, std::string type)
        : owner_(std::move(owner)), serial_(std::move(serial)), type_(std::move(type)) {}
    ~Client() override { close(); }
    nlohmann::json all_values() override {
      owner_->enter(FakeCall::values, "values " + serial_);
      std::lock_guard lock(owner_->mutex_);
      const FakeIphone& p = owner_->phone(serial_, type_);
      if (p.values_error) throw failure(*p.values_error);
      return p.values;
    }
    bool developer_mode_status() override {
      owner_->enter(FakeCall::developer_mode, "developer_mode " + serial_);
      std::lock_guard lock(owner_->mutex_);
      const FakeIphone& p = owner_->phone(serial_, type_);
      if (!p.developer_mode)
        throw ios::DeviceServicesError("LockdownError", "DeveloperModeStatus: Missing value (-12)");
      return *p.developer_mode;
    }
    void reveal_developer_mode() override {
      owner_->enter(FakeCall::reveal, "reveal " + serial_);
      std::lock_guard lock(owner_->mutex_);
      const FakeIphone& p = owner_->phone(serial_, type_);
      if (p.reveal_error) throw failure(*p.reveal_error);
      ++owner_->revealed_[serial_];
    }
    void close() noexcept override {
      if (closed_) return;
      closed_ = true;
      std::lock_guard lock(owner_->mutex_);
      owner_->calls_.push_back("close " + serial_);
      --owner_->live_clients_;
    }

   private:
    std::shared_ptr<FakeDeviceServices> owner_;
    std::string serial_, type_;
    bool closed_ = false;
  };

  static ios::DeviceServicesError failure(const FakeFailure& f) { return {f.type_name, f.message}; }

  FakeIphone* find(const std::string& serial, const std::string& type) {
    for (auto& p : phones_)
      if (p.serial == serial && p.connection_type == type) return &p;
    return nullptr;
  }
  // A phone unplugged while a client is open answers like a vanished device.
  const FakeIphone& phone(const std::string& serial, const std::string& type) {
    if (const FakeIphone* p = find(serial, type)) return *p;
    throw ios::DeviceServicesError("ConnectionFailedError", "device went away: " + serial);
  }

  void enter(FakeCall call, std::string entry) {
    std::unique_lock lock(mutex_);
    calls_.push_back(std::move(entry));
    if (held_[call]) {
      ++waiting_[call];
      cv_.notify_all();
      const int generation = release_generation_;
      cv_.wait_for(lock, std::chrono::seconds(10),
                   [&] { return release_generation_ != generation; });
      --waiting_[call];
    }
    auto it = delays_.find(call);
    if (it != delays_.end() && it->second.count() > 0) {
      const auto pause = it->second;
      lock.unlock();
      std::this_thread::sleep_for(pause);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<FakeIphone> phones_;
  std::optional<FakeFailure> listing_error_;
  std::map<FakeCall, bool> held_;
  std::map<FakeCall, int> waiting_;
  std::map<FakeCall, std::chrono::milliseconds> delays_;
  std::map<std::string, int> revealed_;
  std::vector<std::string> calls_;
  int release_generation_ = 0;
  int live_clients_ = 0;
};

inline std::shared_ptr<FakeDeviceServices> make_fake_device_services() {
  return std::make_shared<FakeDeviceServices>();
}

}  // namespace tarvolo::test
