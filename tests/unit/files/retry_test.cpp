/*
 * Tests FixedRetrier. It calls an attempt function with the attempt index until the function
 * reports done or the attempts run out, and pauses between attempts but never after the last one.
 * Each pause is a fixed delay shifted up or down by a random jitter and clamped at zero. The sleep
 * function is swapped for a recorder, so pauses are checked without real waiting. A "done" answer
 * returns its status at once. Running out of attempts returns the last remembered failure, or the
 * max-attempts error if the last attempt reported no failure.
 */
#include "files/retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "files/state_errors.h"

namespace korvid::files {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Recorder {
  std::vector<int64_t> calls;
  std::vector<nanoseconds> pauses;
};

// The Sleep lambda captures rec by reference, so rec must outlive every call to Retry on the
// returned retrier.
FixedRetrier makeRetrier(int64_t attempts, nanoseconds delay, nanoseconds jitter, Recorder& rec) {
  FixedRetrier r{attempts, delay, jitter};
  r.Sleep = [&rec](nanoseconds d) { rec.pauses.push_back(d); };
  return r;
}

TEST(RetryTest, AttemptsAndOutcomes) {
  const util::Error failure("final failure");
  struct Case {
    const char* name;
    int64_t attempts;
    std::pair<bool, util::Status> answer;  // every attempt gives this
    size_t wantCalls;
    const char* wantMessage;  // nullptr: success
  };
  // A count of zero or below still runs exactly one attempt. A done answer ends the loop after the
  // first call whatever its status.
  const Case cases[] = {
      {"zero attempts count as one", 0, {false, ErrBusy}, 1, "lock busy"},
      {"negative attempts count as one", -3, {false, util::Ok()}, 1, "max attempts exceeded"},
      {"busy every time ends busy", 3, {false, ErrBusy}, 3, "lock busy"},
      {"no failure and never done", 3, {false, util::Ok()}, 3, "max attempts exceeded"},
      {"done with failure stops at once", 3, {true, failure}, 1, "final failure"},
      {"done with success stops at once", 3, {true, util::Ok()}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    const auto st = makeRetrier(c.attempts, milliseconds(100), nanoseconds(0), rec).Retry([&](int64_t k) {
      rec.calls.push_back(k);
      return c.answer;
    });
    EXPECT_EQ(rec.calls.size(), c.wantCalls);
    for (size_t i = 0; i < rec.calls.size(); ++i) {
      EXPECT_EQ(rec.calls[i], static_cast<int64_t>(i));
    }
    // A pause between attempts, none after the last.
    EXPECT_EQ(rec.pauses.size(), c.wantCalls - 1);
    for (auto p : rec.pauses) {
      EXPECT_EQ(p, milliseconds(100));
    }
    if (c.wantMessage == nullptr) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.wantMessage);
    }
  }
}

TEST(RetryTest, BusyIsReturnedAsTheSentinelAndLastFailureWins) {
  Recorder rec;
  // Attempts 0 and 1 fail with "early" and attempt 2 with a wrapped busy error. Since the last
  // failure wins, the result matches ErrBusy.
  const auto st = makeRetrier(3, nanoseconds(0), nanoseconds(0), rec).Retry([&](int64_t k) {
    if (k < 2) {
      return std::pair<bool, util::Status>{false, util::Error("early")};
    }
    return std::pair<bool, util::Status>{false, util::Wrap(ErrBusy, "lock")};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), ErrBusy));
  // A later attempt without failure clears the remembered one.
  const auto st2 = makeRetrier(2, nanoseconds(0), nanoseconds(0), rec).Retry([&](int64_t k) {
    // Attempt 0 fails, and attempt 1 succeeds without being done. That clears the remembered
    // failure, so the result is the max-attempts error rather than "early".
    return std::pair<bool, util::Status>{false, k == 0 ? util::Status(util::Error("early")) : util::Ok()};
  });
  ASSERT_FALSE(st2.ok());
  EXPECT_TRUE(util::Is(st2.error(), ErrMaxAttempts));
}

TEST(RetryTest, PauseWithJitter) {
  const FixedRetrier r{2, milliseconds(100), milliseconds(10)};
  // The delay is 100 ms and the jitter 10 ms. A draw of 3,000,000 ns is 3 ms, which is added when
  // the second argument is 1 (103 ms) and subtracted when it is 0 (97 ms).
  EXPECT_EQ(r.Pause(3'000'000, 1), milliseconds(103));
  EXPECT_EQ(r.Pause(3'000'000, 0), milliseconds(97));
  // A draw equal to the jitter contributes nothing, so the result is exactly 100 ms.
  EXPECT_EQ(r.Pause(10'000'000, 1), milliseconds(100));  // drawn from [0, jitter)
  const FixedRetrier negative{2, milliseconds(-5), nanoseconds(0)};
  // A negative delay is clamped, so the pause is zero.
  EXPECT_EQ(negative.Pause(123, 1), nanoseconds(0));
  const FixedRetrier noJitter{2, milliseconds(7), milliseconds(-1)};
  // A negative jitter is ignored, so the pause is the plain 7 ms whatever the draw.
  EXPECT_EQ(noJitter.Pause(5'000'000, 0), milliseconds(7));
}

TEST(RetryTest, ZeroDelayWithJitterStaysInRangeAndIsOftenZero) {
  Recorder rec;
  // 2001 attempts give 2000 pauses, all drawn with the real random source.
  auto r = makeRetrier(2001, nanoseconds(0), milliseconds(10), rec);  // real random draws
  ASSERT_FALSE(r.Retry([](int64_t) { return std::pair<bool, util::Status>{false, util::Ok()}; }).ok());
  ASSERT_EQ(rec.pauses.size(), 2000u);
  size_t zeros = 0;
  for (auto p : rec.pauses) {
    EXPECT_GE(p, nanoseconds(0));
    EXPECT_LT(p, milliseconds(10));
    zeros += p == nanoseconds(0) ? 1 : 0;
  }
  // A fair coin: about half the pauses are raised from negative to 0.
  EXPECT_GT(zeros, 850u);
  EXPECT_LT(zeros, 1150u);
}

}  // namespace
}  // namespace korvid::files
