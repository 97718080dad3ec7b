// The simulator's home-return operations: the worker teleports through the
// simulator's own teleport and records refusals as its connection error.

#include "engine/device_manager.h"

namespace tarvolo {

std::unique_ptr<HomeReturn> LocationSimulator::_make_ruvo() {
  HomeReturnHooks hooks;
  hooks.teleport = [this](double lat, double lng, const std::string& label) {
    return teleport(lat, lng, label);
  };
  hooks.stop_movement = [this] {
    stop_walk();
    stop_joystick();
  };
  hooks.refuse = [this](const std::string& message) { session_.set_connection_error(message); };
  return std::make_unique<HomeReturn>(std::move(hooks), deps_.ruvo_clock);
}

bool LocationSimulator::start_ruvo(RuvoPicker location_picker, const nlohmann::ordered_json& anchor,
                                   const nlohmann::ordered_json& interval_s) {
  return _ruvo->start(std::move(location_picker), anchor, interval_s);
}

bool LocationSimulator::pause_ruvo() { return _ruvo->pause(); }
bool LocationSimulator::resume_ruvo() { return _ruvo->resume(); }
bool LocationSimulator::stop_ruvo() { return _ruvo->stop(); }
nlohmann::ordered_json LocationSimulator::get_ruvo_status() const { return _ruvo->status(); }

RuvoTarget LocationSimulator::_normalize_ruvo_target(const nlohmann::ordered_json& target) {
  return HomeReturn::normalize_target(target);
}

}  // namespace tarvolo
