#pragma once

// A fixed-interval retry policy with jitter, used to wait for the state-file
// lock: the jitter spreads out processes that found the lock busy at the
// same moment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "util/error.h"

namespace korvid::files {

struct FixedRetrier {
  // Number of attempts; 0 or less counts as 1.
  int64_t Attempts = 0;
  // Base pause between two attempts; negative counts as 0.
  std::chrono::nanoseconds Delay{0};
  // Largest deviation added to or taken from the pause; 0 or less: none.
  std::chrono::nanoseconds Jitter{0};

  // Seams for tests; empty means nanosleep(2) and FastRandom().
  std::function<void(std::chrono::nanoseconds)> Sleep{};
  std::function<uint64_t()> Random{};

  // One attempt: given its number (0 first), says whether it is done and
  // with what outcome.
  using Attempt = std::function<std::pair<bool, util::Status>(int64_t attempt)>;

  // Calls `fn` until it is done or the attempts are used up, pausing between
  // attempts. Gives the outcome of the attempt that was done; after the last
  // attempt its failure, or ErrMaxAttempts when it reported none.
  util::Status Retry(const Attempt& fn) const;

  // The pause before the next attempt, from two random numbers: the
  // deviation's size and its sign.
  std::chrono::nanoseconds Pause(uint64_t sizeDraw, uint64_t signDraw) const;
};

}  // namespace korvid::files
