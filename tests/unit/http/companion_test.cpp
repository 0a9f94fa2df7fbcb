/*
 * Drives the companion transport against real executables and files. exchangeWith builds a fresh
 * CompanionTransport for each call and sends the same sample request with a deadline, and each
 * test checks the error that comes back. Programs that misbehave must surface as transport errors,
 * and a silent one as a timeout bounded by the deadline. Files that fail the ownership, permission
 * or symlink checks must be refused before anything runs. Tests skip when the system files they
 * need, or a temporary directory under /tmp, are absent.
 */
#include "http/companion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/client.h"
#include "testing/temp_dir.h"

// Stand-ins from the base system play companions that misbehave: they are
// root-owned files in root-owned directories, so they pass the trust check
// and show what the main program does with what comes back.

namespace korvid::http {
namespace {

using namespace std::chrono_literals;
using Clock = Transport::Clock;

// Every test sends this request. /usr/bin/cat writes its encoded form straight back, which is why
// that case decodes as a frame but not as an answer.
wire::Request sample() {
  wire::Request rq;
  rq.Method = "POST";
  rq.Url = "https://h/";
  rq.Headers = {"Authorization: Bearer secret"};
  rq.TimeoutMs = 1000;
  return rq;
}

// `limit` becomes an absolute deadline counted from now. `relaxed` is the second CompanionOptions
// field; the untrusted-file tests set it so that the shared temporary directory does not fail
// first. The third argument of Exchange is the cause attached when the deadline passes, as the
// silent-companion test shows with ErrDeadlineExceeded.
util::Result<wire::Response> exchangeWith(const std::string& path, Clock::duration limit = 5s, bool relaxed = false) {
  CompanionTransport t(CompanionOptions{path, relaxed});
  return t.Exchange(sample(), Clock::now() + limit, ErrTimeout);
}

TEST(CompanionTransportTest, MisbehavingCompanionsAreTransportErrors) {
  // Each case spawns one of these three programs, so the test is skipped unless all of them exist
  // and are executable.
  if (::access("/usr/bin/cat", X_OK) != 0 || ::access("/usr/bin/yes", X_OK) != 0 ||
      ::access("/usr/bin/true", X_OK) != 0) {
    GTEST_SKIP() << "coreutils not at /usr/bin";
  }
  // /usr/bin/yes writes "y\n" repeatedly, so its first four bytes 0x79 0x0a 0x79 0x0a, read
  // big-endian as the length prefix, give 2030729482, which is refused as oversized. /usr/bin/true
  // exits at once with status 0 and no answer, and that still counts as failure.
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      // Echoes the request: a frame, but not an answer.
      {"/usr/bin/cat", "https companion sent garbage: malformed response frame"},
      // "y\ny\n" read as a length prefix.
      {"/usr/bin/yes", "https companion sent an oversized answer (2030729482 bytes)"},
      {"/usr/bin/true", "https companion failed (exited with status 0)"},
  };
  // No case may look like a timeout, so callers can tell a broken companion from a slow one.
  for (const auto& c : cases) {
    auto rs = exchangeWith(c.path);
    ASSERT_FALSE(rs.ok()) << c.path;
    EXPECT_EQ(rs.error().Message(), c.message);
    EXPECT_TRUE(rs.error().Is(ErrTransport)) << c.path;
    EXPECT_FALSE(IsTimeout(rs.error())) << c.path;
  }
}

TEST(CompanionTransportTest, SilentCompanionIsKilledAtTheLimit) {
  if (::access("/usr/bin/tail", X_OK) != 0) {
    GTEST_SKIP() << "coreutils not at /usr/bin";
  }
  // The start time is taken before the transport is built, so the measured time covers the whole
  // exchange, spawn included.
  const auto start = Clock::now();
  // tail answers only at the end of its input, which never comes.
  CompanionTransport t(CompanionOptions{"/usr/bin/tail", false});
  // The cause's text is appended after "did not answer in time".
  auto rs = t.Exchange(sample(), start + 300ms, ErrDeadlineExceeded);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "https companion did not answer in time: context deadline exceeded");
  EXPECT_TRUE(IsTimeout(rs.error()));
  // At least 300 ms shows the companion was not given up on early. Under 3 s shows it was killed
  // rather than awaited, because tail on its own never answers.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(CompanionTransportTest, UntrustedFilesAreNeverStarted) {
  testutil::TempDir dir;
  // A script with mode 0757, writable by others: the permission rule rejects it even when checks
  // are relaxed.
  const std::string shared = dir.Write("shared", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0757), 0);
  const std::string link = dir / "link";
  // A symlink to a trusted binary is refused at open with the ELOOP message, which shows the link
  // is not followed and the path itself is what gets checked.
  ASSERT_EQ(::symlink("/usr/bin/true", link.c_str()), 0);
  // The test directory must not be writable by group or others either, or the directory walk would
  // fail before the file checks are reached.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

  auto rs = exchangeWith(shared, 5s, /*relaxed=*/true);
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "https companion " + shared + ": writable by group or others");
  EXPECT_TRUE(rs.error().Is(ErrTransport));

  auto viaLink = exchangeWith(link, 5s, true);
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(viaLink.error().Message(), "https companion: open " + link + ": Too many levels of symbolic links");

  // A missing file is also a transport error; its message is not pinned here.
  auto missing = exchangeWith(dir / "absent", 5s, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrTransport));
}

TEST(CompanionTransportTest, SharedTmpIsRefusedWithoutTheTestRelaxation) {
  testutil::TempDir dir;
  // The expected message names /tmp, so the test only makes sense when TempDir lives there.
  if (dir.path().rfind("/tmp/", 0) != 0) {
    GTEST_SKIP() << "temporary directory is not under /tmp";
  }
  const std::string file = dir.Write("c", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Without relaxation the refusal names /tmp itself, not the file or its own directory.
  auto rs = exchangeWith(file, 5s, /*relaxed=*/false);
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "https companion directory /tmp: writable by group or others");
}

}  // namespace
}  // namespace korvid::http
