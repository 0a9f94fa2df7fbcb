#pragma once

// Errors are values. An Error carries its message, the error it wraps and,
// for sentinels, an identity that callers test with Is() through any number
// of wrappers. Nothing here throws.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvid::util {

class Error {
 public:
  // A plain error with the given message and no cause.
  explicit Error(std::string message);

  // Declares a sentinel: a process-wide error compared by identity.
  // Two sentinels with the same text are still different errors.
  static Error Sentinel(std::string message);

  // An error whose message is `message` and whose cause is `cause`; the
  // message is used as given (it normally already contains the cause's).
  static Error Wrapped(std::string message, const Error& cause);

  // The operating system's error for `errnum`, as "op path: reason" (or
  // "op: reason" when path is empty). A missing file tests true for
  // Is(err, ErrNotExist).
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});

  // The whole message, including the messages of wrapped causes.
  const std::string& Message() const { return node_->message; }
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;
  // errno of the innermost operating-system error in the chain, or 0.
  int Errno() const;

  // True when this error or any of its causes is `target` (identity, not text).
  bool Is(const Error& target) const;
  // True when this error is `target` itself, not merely wrapping it.
  bool IsItself(const Error& target) const { return node_ == target.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Wraps `cause` with a short lowercase context: "context: <cause message>".
Error Wrap(const Error& cause, std::string_view context);

// True when `err` or any error it wraps is the sentinel `target`.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The operating system's "file does not exist" condition.
extern const Error ErrNotExist;

namespace detail {
// Writes what was misused (and the held error, if any) to standard error and
// aborts. Misuse is a bug in the caller, not a condition to handle, so it is
// never turned into an exception.
[[noreturn]] void MisusedResult(const char* what, const Error* held) noexcept;
}  // namespace detail

// A value or an error; never both. [[nodiscard]] so that errors are not
// dropped by accident.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok(). Reading the value of an error is a programming
  // fault: it aborts the process with the error's message, in every build.
  T& value() & { return *checkedValue(); }
  const T& value() const& { return *checkedValue(); }
  T&& value() && { return std::move(*checkedValue()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok(); aborts otherwise.
  const Error& error() const {
    const Error* e = std::get_if<1>(&v_);
    if (e == nullptr) {
      detail::MisusedResult("error() of a Result that holds a value", nullptr);
    }
    return *e;
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  T* checkedValue() {
    T* p = std::get_if<0>(&v_);
    if (p == nullptr) {
      detail::MisusedResult("value() of a Result that holds an error", std::get_if<1>(&v_));
    }
    return p;
  }
  const T* checkedValue() const { return const_cast<Result*>(this)->checkedValue(); }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Precondition: !ok(); aborts otherwise.
  const Error& error() const {
    if (!err_.has_value()) {
      detail::MisusedResult("error() of a successful Status", nullptr);
    }
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

// Success for a Result<void>.
inline Status Ok() { return {}; }

}  // namespace korvid::util

// An Error formats as its message ("%v" in the system's own message texts).
template <>
struct fmt::formatter<korvid::util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvid::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
