#pragma once
// The engine's refusal of a value it was given; the message is for the user.

#include <stdexcept>

namespace tarvolo {

class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvolo
