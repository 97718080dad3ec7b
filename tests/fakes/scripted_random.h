#pragma once
// A RandomSource that answers a script of draws, then one value for ever.

#include <cstddef>
#include <vector>

#include "common/random_source.h"

namespace tarvolo::test {

class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<double> script = {}, double then = 0.5)
      : script_(std::move(script)), then_(then) {}
  [[nodiscard]] double unit() override {
    ++draws_;
    return next_ < script_.size() ? script_[next_++] : then_;
  }
  [[nodiscard]] std::size_t draws() const { return draws_; }

 private:
  std::vector<double> script_;
  double then_;
  std::size_t next_ = 0;
  std::size_t draws_ = 0;
};

}  // namespace tarvolo::test
