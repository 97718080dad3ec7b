#include "common/random_source.h"

#include <algorithm>
#include <cmath>

namespace tarvolo {

long long RandomSource::integer(long long low, long long high) {
  if (high <= low) return low;
  const double span = static_cast<double>(high - low) + 1.0;
  const auto offset = static_cast<long long>(std::floor(unit() * span));
  return std::min(high, low + offset);
}

SystemRandom::SystemRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  engine_.seed(seed);
}

double SystemRandom::unit() {
  std::lock_guard lock(mutex_);
  return static_cast<double>(engine_() >> 11) * 0x1p-53;
}

RandomSource& default_random_source() {
  static SystemRandom source;
  return source;
}

}  // namespace tarvolo
