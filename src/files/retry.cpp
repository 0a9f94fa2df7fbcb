/*
 * Carries out FixedRetrier: Retry runs attempts in order, and between two attempts it draws two
 * random numbers, turns them into a pause with Pause, and sleeps through the seam or nanosleep.
 */
#include "files/retry.h"

#include <time.h>

#include <cerrno>

#include "files/random.h"
#include "files/state_errors.h"

namespace korvid::files {

namespace {

void sleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) {
    return;
  }
  timespec req{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  timespec rem{};
  // After a signal, the sleep resumes with only the remaining time.
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) {
    req = rem;
  }
}

}  // namespace

std::chrono::nanoseconds FixedRetrier::Pause(uint64_t sizeDraw, uint64_t signDraw) const {
  auto pause = Delay.count() < 0 ? std::chrono::nanoseconds(0) : Delay;
  if (Jitter.count() > 0) {
    // Example: Delay 100ms, Jitter 20ms and sizeDraw 25000000 give j = 5ms. An odd signDraw gives
    // 105ms, and an even one gives 95ms, or 0 if the result would be negative.
    const auto j = std::chrono::nanoseconds(static_cast<int64_t>(sizeDraw % static_cast<uint64_t>(Jitter.count())));
    pause = (signDraw & 1) != 0 ? pause + j : pause - j;
  }
  return pause.count() < 0 ? std::chrono::nanoseconds(0) : pause;
}

util::Status FixedRetrier::Retry(const Attempt& fn) const {
  const int64_t attempts = Attempts <= 0 ? 1 : Attempts;
  std::optional<util::Error> last;
  for (int64_t k = 0; k < attempts; ++k) {
    auto [done, status] = fn(k);
    if (done) {
      return status;
    }
    // An attempt that reports Ok but is not done clears the failure kept earlier, so it can lead
    // to ErrMaxAttempts.
    last = status.ok() ? std::nullopt : std::optional<util::Error>(status.error());
    // There is no pause after the final attempt. The size is drawn before the sign, which fixes
    // the order seen by a test seam.
    if (k < attempts - 1) {
      const auto draw = [this] { return Random ? Random() : FastRandom(); };
      const uint64_t size = draw();
      const uint64_t sign = draw();
      const auto pause = Pause(size, sign);
      if (Sleep) {
        Sleep(pause);
      } else {
        sleepFor(pause);
      }
    }
  }
  if (last) {
    return *last;
  }
  return ErrMaxAttempts;
}

}  // namespace korvid::files
