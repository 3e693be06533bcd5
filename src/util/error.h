// The one error-value type of the program.
//
// An Error is either "none" (default-constructed, converts to false) or holds a
// short lower-case message. Errors from the operating system keep the system's
// own wording (strerror) and their errno code. The end-of-file error is a single
// distinguished value: callers recognise it with IsEndOfFile(), which compares
// identity, never text.
//
// Errors are cheap to copy (one shared pointer) and immutable.

#ifndef TARVOLEN_UTIL_ERROR_H_
#define TARVOLEN_UTIL_ERROR_H_

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolen {

class Error {
 public:
  // No error.
  Error() = default;

  // An error with our own message.
  static Error New(std::string message);
  // An operating-system error: message is strerror(code).
  static Error FromErrno(int code);
  // The end-of-file error: always the same value.
  static Error EndOfFile();
  // The error a read answers after its file handle was closed.
  static Error Closed() { return FromErrno(EBADF); }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  bool IsEndOfFile() const;
  // errno value of an operating-system error, 0 otherwise.
  int code() const { return rep_ ? rep_->code : 0; }
  // "" for no error.
  const std::string& message() const;

  // A new error whose message is prefix followed by this one's message, as in
  // Wrap("failed to create file: "). The errno code is kept.
  Error Wrap(std::string_view prefix) const;

 private:
  struct Rep {
    std::string message;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// The refusal of a range too large to answer, naming the limit: "range too
// large: at most 268435456 bytes (256 MiB) per read" for (256 MiB, "read").
Error RangeTooLarge(int64_t limit, std::string_view per);

// A value or an error. Holds the value exactly when error() is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  // A value together with an error, for operations that answer both (a list of
  // hits found before a read failed, say).
  Result(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  bool has_value() const { return value_.has_value(); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_ERROR_H_
