#pragma once
// A scriptable stand-in for the tunnel / DVT / location-instrument layer.
// Records every call; each step can be told to fail or to block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/ios/location_services.h"

namespace tarvolo::test {

class FakeLocationServices : public ios::LocationServices,
                             public std::enable_shared_from_this<FakeLocationServices> {
 public:
  struct Tunnel {
    std::string udid;
  };

  // Script: empty text means success, anything else is thrown as the error.
  bool is_available = true;
  std::string userspace_error;
  std::string tunneld_error;
  std::vector<std::string> tunneld_udids;  // endpoints the daemon lists
  std::string dvt_error;
  std::string instrument_error;
  std::string set_error;
  std::string clear_error;
  std::string close_error;           // the instrument's close
  std::atomic<int> set_delay_ms{0};  // changed by tests while a call may be in flight

  // Log of calls, e.g. "userspace:UDID", "tunneld", "dvt:UDID", "set:25.0,121.0", "clear",
  // "close:location".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::chrono::steady_clock::time_point> set_times() const {
    std::lock_guard lock(mutex_);
    return set_times_;
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    if (call.rfind("set:", 0) == 0) set_times_.push_back(std::chrono::steady_clock::now());
    calls_.push_back(std::move(call));
  }

  [[nodiscard]] bool available() const override { return is_available; }

  std::unique_ptr<ios::UserspaceTunnel> create_userspace_tunnel(const std::string& udid) override {
    record("userspace:" + udid);
    return std::make_unique<FakeTunnel>(shared_from_this(), udid);
  }

  std::vector<std::shared_ptr<ios::RsdEndpoint>> list_tunneld_endpoints() override {
    record("tunneld");
    if (!tunneld_error.empty()) throw std::runtime_error(tunneld_error);
    std::vector<std::shared_ptr<ios::RsdEndpoint>> out;
    for (const auto& id : tunneld_udids)
      out.push_back(std::make_shared<FakeEndpoint>(shared_from_this(), id));
    return out;
  }

  std::unique_ptr<ios::DvtChannel> open_dvt(ios::RsdEndpoint& endpoint) override {
    record("dvt:" + endpoint.udid());
    if (!dvt_error.empty()) throw std::runtime_error(dvt_error);
    return std::make_unique<FakeDvt>(shared_from_this());
  }

 private:
  struct FakeEndpoint : ios::RsdEndpoint {
    FakeEndpoint(std::shared_ptr<FakeLocationServices> o, std::string id)
        : owner(std::move(o)), id(std::move(id)) {}
    std::string udid() const override { return id; }
    void close() override { owner->record("close:rsd"); }
    std::shared_ptr<FakeLocationServices> owner;
    std::string id;
  };
  struct FakeTunnel : ios::UserspaceTunnel {
    FakeTunnel(std::shared_ptr<FakeLocationServices> o, std::string id)
        : owner(std::move(o)), id(std::move(id)) {}
    std::shared_ptr<ios::RsdEndpoint> open() override {
      if (!owner->userspace_error.empty()) throw std::runtime_error(owner->userspace_error);
      return std::make_shared<FakeEndpoint>(owner, id);
    }
    void close() override { owner->record("close:userspace"); }
    std::shared_ptr<FakeLocationServices> owner;
    std::string id;
  };
  struct FakeInstrument : ios::LocationInstrument {
    explicit FakeInstrument(std::shared_ptr<FakeLocationServices> o) : owner(std::move(o)) {}
    void set(double lat, double lng) override {
      if (int ms = owner->set_delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (!owner->set_error.empty()) throw std::runtime_error(owner->set_error);
      owner->record("set:" + std::to_string(lat) + "," + std::to_string(lng));
    }
    void clear() override {
      if (!owner->clear_error.empty()) throw std::runtime_error(owner->clear_error);
      owner->record("clear");
    }
    void close() override {
      owner->record("close:location");
      if (!owner->close_error.empty()) throw std::runtime_error(owner->close_error);
    }
    std::shared_ptr<FakeLocationServices> owner;
  };
  struct FakeDvt : ios::DvtChannel {
    explicit FakeDvt(std::shared_ptr<FakeLocationServices> o) : owner(std::move(o)) {}
    std::unique_ptr<ios::LocationInstrument> open_location_instrument() override {
      if (!owner->instrument_error.empty()) throw std::runtime_error(owner->instrument_error);
      return std::make_unique<FakeInstrument>(owner);
    }
    void close() override { owner->record("close:dvt"); }
    std::shared_ptr<FakeLocationServices> owner;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> set_times_;
};

}  // namespace tarvolo::test
