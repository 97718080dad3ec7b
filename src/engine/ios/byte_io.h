#pragma once
// Fixed-width integer packing and a bounds-checked reader shared by the iOS
// wire codecs. Every read checks the remaining length first, so a short or
// lying input ends in the codec's own error instead of an overread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvolo::ios::bytes {

template <typename T>
void put_le(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF));
}

template <typename T>
void put_be(std::string& out, T value) {
  for (size_t i = sizeof(T); i-- > 0;)
    out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF));
}

// Reads `n` (1..8) big-endian bytes.
inline uint64_t get_be_n(const char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

template <typename T>
T get_le(const char* p) {
  uint64_t value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = value << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<T>(value);
}

template <typename T>
T get_be(const char* p) {
  return static_cast<T>(get_be_n(p, sizeof(T)));
}

inline void put_f64_le(std::string& out, double value) {
  put_le(out, std::bit_cast<uint64_t>(value));
}

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Reads little-endian fields from a byte range; throws `Error` with a short
// description of what was cut off.
template <typename Error>
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  [[nodiscard]] size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }
  [[nodiscard]] std::string_view rest() const { return data_.substr(pos_); }

  void need(size_t n, const char* what) const {
    if (remaining() < n) throw Error(std::string("truncated ") + what);
  }
  template <typename T>
  T le(const char* what) {
    need(sizeof(T), what);
    T value = get_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return value;
  }
  double f64(const char* what) { return std::bit_cast<double>(le<uint64_t>(what)); }
  std::string_view take(size_t n, const char* what) {
    need(n, what);
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(size_t n, const char* what) { take(n, what); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Input of an incremental decoder: bytes are appended at the end and consumed
// from the front. Consumed bytes are dropped once they are half the buffer,
// so it stays about one unit (frame, message) large without moving on every read.
class ConsumingBuffer {
 public:
  void append(std::string_view bytes) {
    if (offset_ > 0 && offset_ >= data_.size() / 2) {
      data_.erase(0, offset_);
      offset_ = 0;
    }
    data_.append(bytes);
  }
  // What is there and not yet consumed; valid until the next append.
  [[nodiscard]] std::string_view pending() const { return std::string_view(data_).substr(offset_); }
  [[nodiscard]] size_t size() const { return data_.size() - offset_; }
  void consume(size_t n) { offset_ += n < size() ? n : size(); }
  void clear() {
    data_.clear();
    offset_ = 0;
  }

 private:
  std::string data_;
  size_t offset_ = 0;
};

}  // namespace tarvolo::ios::bytes
