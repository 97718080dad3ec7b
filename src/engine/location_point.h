#pragma once
// A place the simulator was sent to or a route is made of, with where it came
// from and when the entry was made.

#include <string>

namespace tarvolo {

struct LocationPoint {
  double lat = 0, lng = 0;
  std::string label;
  std::string timestamp;  // local ISO 8601 time of creation
};

}  // namespace tarvolo
