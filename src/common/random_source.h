#pragma once
// One source of uniform draws for the generators, so tests can script every
// draw. Each derived draw takes one value from unit(), except integer() over a
// single value, which takes none.

#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace tarvolo {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, 1).
  [[nodiscard]] virtual double unit() = 0;

  // Uniform in [low, high].
  [[nodiscard]] double uniform(double low, double high) { return low + (high - low) * unit(); }
  // Whole number in [low, high], each equally likely.
  [[nodiscard]] long long integer(long long low, long long high);
  // -1 or +1.
  [[nodiscard]] int side() { return integer(0, 1) == 0 ? -1 : 1; }
  // Fisher-Yates from the back.
  template <class T>
  void shuffle(std::vector<T>& values) {
    for (std::size_t i = values.size(); i > 1; --i)
      std::swap(values[i - 1],
                values[static_cast<std::size_t>(integer(0, static_cast<long long>(i) - 1))]);
  }
};

// A Mersenne twister seeded from the system; safe to share between threads.
class SystemRandom final : public RandomSource {
 public:
  SystemRandom();
  [[nodiscard]] double unit() override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// The process-wide source the generators use unless given one.
[[nodiscard]] RandomSource& default_random_source();

}  // namespace tarvolo
