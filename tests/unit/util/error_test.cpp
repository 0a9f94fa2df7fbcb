/*
 * Tests Error and the Result and Status holders. It covers sentinel matching by identity through
 * wrapping, message composition, errors built from errno values and their match with ErrNotExist,
 * and formatting through fmt. It also checks that misusing the holders aborts the process.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvid::util {
namespace {

// ErrA and ErrB carry identical text, so the tests can show that Is compares identity rather than
// message.
const Error ErrA = Error::Sentinel("a happened");
const Error ErrB = Error::Sentinel("a happened");

TEST(ErrorTest, IsFindsSentinelThroughAnyNumberOfWrappers) {
  Error e = ErrA;
  for (int i = 0; i < 5; ++i) {
    // Each Wrap prefixes "layer: ", so after five passes the message has five prefixes and Is
    // still reaches ErrA through the whole chain.
    e = Wrap(e, "layer");
  }
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_EQ(e.Message(), "layer: layer: layer: layer: layer: a happened");
}

TEST(ErrorTest, SentinelsAreComparedByIdentityNotText) {
  EXPECT_FALSE(Is(ErrA, ErrB));
  // A plain Error with the sentinel's text does not match it.
  EXPECT_FALSE(Is(Error("a happened"), ErrA));
  EXPECT_FALSE(Is(Wrap(ErrB, "ctx"), ErrA));
}

TEST(ErrorTest, WrappedKeepsGivenMessageAndCause) {
  // Unlike Wrap, Wrapped takes the given message as the whole text and does not append the cause's
  // message, yet Is still finds the cause.
  const Error e = Error::Wrapped("config validation failed: boom", ErrA);
  EXPECT_EQ(e.Message(), "config validation failed: boom");
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(ErrA.Cause().has_value());
}

TEST(ErrorTest, FromErrnoNamesOperationAndPathAndMatchesNotExist) {
  // The message has the form "op path: system text", and both the errno and the ErrNotExist match
  // survive a Wrap.
  const Error e = Error::FromErrno(ENOENT, "open", "/x/y");
  EXPECT_EQ(e.Message(), "open /x/y: No such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(Is(Wrap(e, "read"), ErrNotExist));
  EXPECT_EQ(Wrap(e, "read").Errno(), ENOENT);

  // Without a path the message is just the operation and the system text. EACCES does not count as
  // ErrNotExist.
  const Error denied = Error::FromErrno(EACCES, "open");
  EXPECT_EQ(denied.Message(), "open: Permission denied");
  EXPECT_FALSE(Is(denied, ErrNotExist));
}

TEST(ErrorTest, FormatsAsItsMessage) {
  EXPECT_EQ(fmt::format("Failed: {}", Wrap(ErrA, "ctx")), "Failed: ctx: a happened");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = ErrA;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrA));
  EXPECT_EQ(bad.value_or(3), 3);

  Status fine = Ok();
  EXPECT_TRUE(fine.ok());
  Status failed = Wrap(ErrA, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "x: a happened");
}

TEST(ResultDeathTest, MisuseAbortsInsteadOfThrowing) {
  const Result<int> failed = Error("disk on fire");
  // EXPECT_DEATH takes a regular expression, hence the escaped parentheses; the message must
  // include the held error's text.
  EXPECT_DEATH((void)failed.value(), "value\\(\\) of a Result that holds an error: disk on fire");
  const Result<int> fine = 3;
  EXPECT_DEATH((void)fine.error(), "error\\(\\) of a Result that holds a value");
  const Status ok = Ok();
  EXPECT_DEATH((void)ok.error(), "error\\(\\) of a successful Status");
}

}  // namespace
}  // namespace korvid::util
