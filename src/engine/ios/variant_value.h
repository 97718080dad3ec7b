#pragma once
// The value type of a self-describing wire format (XPC objects, keyed
// archives): one of `Alternatives`, which may hold arrays and dictionaries of
// the derived type itself. Derived types add their own look-ups.

#include <type_traits>
#include <utility>
#include <variant>

namespace tarvolo::ios {

template <typename... Alternatives>
class VariantValue {
 public:
  using Storage = std::variant<Alternatives...>;

  VariantValue() = default;
  template <typename T>
  requires(!std::is_base_of_v<VariantValue, std::decay_t<T>>) &&
      std::is_constructible_v<Storage, T&&> VariantValue(T&& value)
      : storage_(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&storage_);
  }
  [[nodiscard]] const Storage& storage() const { return storage_; }

  bool operator==(const VariantValue& other) const { return storage_ == other.storage_; }

 protected:
  Storage storage_;
};

}  // namespace tarvolo::ios
