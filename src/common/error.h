// Failures as values: an error domain, a small code and an optional text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace vobbin {

struct Error {
  std::string domain;
  int64_t code = 0;
  std::string description;  // user text where the domain has one, else empty

  static Error posix(int err, std::string what = {});
  bool operator==(const Error&) const = default;
};

inline constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)
  static Status success() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace vobbin
