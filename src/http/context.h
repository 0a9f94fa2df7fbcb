#pragma once

// The request context: an optional deadline and a cancellation flag that
// every operation which may talk to the server receives. The program runs
// on one thread, so cancelling is a plain flag shared by the contexts
// derived from one another; a derived context is done when it or any
// ancestor is.

#include <chrono>
#include <memory>
#include <optional>

#include "util/error.h"

namespace korvid::http {

// The deadline of a request context passed ("context deadline exceeded").
extern const util::Error ErrDeadlineExceeded;
// A request context was cancelled ("context canceled").
extern const util::Error ErrCanceled;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled.
  static Context Background();
  // A context that ends at `deadline` or earlier when `parent` ends first.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  // WithDeadline(parent, now + timeout).
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Cancels this context and every context derived from it.
  void Cancel() const;
  // Ok while the context is live; ErrCanceled once it or an ancestor was
  // cancelled, else ErrDeadlineExceeded once the deadline has passed.
  util::Status Err() const;

 private:
  struct State {
    std::optional<Clock::time_point> deadline;
    bool cancelled = false;
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvid::http
