#pragma once
/// A credential held as text but never convertible to text by accident.

#include <string>
#include <utility>

namespace config {

/// Cookie values and tokens live in a Secret: it has no implicit conversion to a string, so it
/// cannot be handed to the logger's fields or a format call without an explicit `reveal()`.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  /// The credential itself, for the wire and the settings file only.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace config
