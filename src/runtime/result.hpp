#pragma once
/// Errors as values: an operation that can fail returns Result<T>, never throws across layers.
// std::expected arrives only with C++23, so this is the few lines we need of it.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace runtime {

/// What went wrong and where: `origin` names the layer or operation, `message` is for people.
struct Error {
  std::string origin;
  std::string message;

  /// The text shown on screen and logged as a record's message.
  std::string text() const { return origin.empty() ? message : origin + ": " + message; }
};

/// Either a value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success or an Error, for operations with nothing to return.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace runtime
