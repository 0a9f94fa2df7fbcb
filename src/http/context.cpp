/*
 * Contexts form a chain of shared States, each holding only its own deadline and cancel flag plus
 * its parent; Deadline and Err walk that chain up to the root on every call.
 */
#include "http/context.h"

namespace korvid::http {

const util::Error ErrDeadlineExceeded = util::Error::Sentinel("context deadline exceeded");
const util::Error ErrCanceled = util::Error::Sentinel("context canceled");

Context Context::Background() { return Context(std::make_shared<State>()); }

// The deadlines are not merged: under a parent with 5 s left, WithTimeout of 10 s still ends after
// 5 s.
Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  state->parent = parent.state_;
  return Context(std::move(state));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) {
      earliest = s->deadline;
    }
  }
  return earliest;
}

// Sets only this State's flag: ancestors stay live, descendants see it through their parent links.
void Context::Cancel() const { state_->cancelled = true; }

// Cancellation is checked first, so a cancelled context past its deadline reports ErrCanceled.
util::Status Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled) {
      return ErrCanceled;
    }
  }
  if (const auto d = Deadline(); d && Clock::now() >= *d) {
    return ErrDeadlineExceeded;
  }
  return util::Ok();
}

}  // namespace korvid::http
