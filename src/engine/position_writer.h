#pragma once
// Puts a position on the connected phone and takes it away again; one
// implementation per platform.

#include <string>

namespace tarvolo {

// What a clear left behind: the user-facing reason, empty when the phone is
// back on its own position.
struct [[nodiscard]] ClearResult {
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

class PositionWriter {
 public:
  virtual ~PositionWriter() = default;
  // One position for the phone; never throws.
  [[nodiscard]] virtual bool write(double lat, double lng) = 0;
  // Undoes everything this connection changed on the phone; never throws.
  virtual ClearResult clear() = 0;
  // Forgets what this connection learnt about the phone.
  virtual void forget_connection() = 0;
};

}  // namespace tarvolo
