/*
 * Tests Input::GetAuthKeys over a Stdin interface. FakeStdin supplies a terminal flag and a canned
 * read result and counts reads; FdStdin is exercised on a real pipe and a pseudo-terminal.
 * GetAuthKeys must not read from a terminal, and treats empty or blank input as no keys. It skips
 * bad lines with a log entry and returns keys marked as input keys with their order index. A read
 * error or an over-long line becomes an error.
 */
#include "input/input.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "crypto/fixtures.h"
#include "testing/fake_logger.h"

namespace korvid::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `data` is a Result so a case can make ReadAll fail. `reads` lets a test prove that a terminal
// was never read.
struct FakeStdin final : Stdin {
  bool terminal = false;
  util::Result<std::string> data = std::string();
  int reads = 0;
  bool IsTerminal() override { return terminal; }
  util::Result<std::string> ReadAll() override {
    ++reads;
    return data;
  }
};

const std::string kEd = testutil::TypeAndKey(testutil::SshFixtureNamed("ed25519").line);
const std::string kRsa = testutil::TypeAndKey(testutil::SshFixtureNamed("rsa2048").line);

TEST(InputGetAuthKeys, Cases) {
  struct Case {
    const char* name;
    bool terminal;
    util::Result<std::string> data;
    size_t keys;
    std::string error;
    std::vector<std::string> logs;
  };
  // Only "# c" can be the logged invalid line, since the RSA line yields a key and both blank
  // lines log nothing. It is numbered 2, so the leading blank lines are not counted. An over-long
  // line fails the whole input, the valid key before it included, and logs nothing.
  const std::vector<Case> cases = {
      {"terminal", true, std::string(kEd), 0, "", {"Standard input is a terminal, skipping input keys"}},
      {"empty", false, std::string(), 0, "", {"No input provided"}},
      {"white space", false, std::string(" \n\t\n"), 0, "", {"No input provided"}},
      {"two keys and a comment",
       false,
       "\n\n" + kEd + "\n# c\n" + kRsa + " r\n",
       2,
       "",
       {"Skipping invalid line 2 in authorized_keys: 'no key found'", "2 keys found in standard input"}},
      {"garbage",
       false,
       std::string("garbage\n"),
       0,
       "input does not contain a valid public key",
       {"Skipping invalid line 1 in authorized_keys: 'no key found: unknown key type \"garbage\"'"}},
      {"line too long",
       false,
       kEd + "\n" + std::string(70000, 'x'),
       0,
       "failed to parse keys from input error reading authorized_keys content: token too long",
       {}},
      {"read error",
       false,
       util::Error("read standard input: Input/output error"),
       0,
       "failed to read from input read standard input: Input/output error",
       {}},
  };
  // SCOPED_TRACE tags every failure in this iteration with the case name. A fresh fake and logger
  // per case keep logs from carrying over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStdin in;
    in.terminal = c.terminal;
    in.data = c.data;
    testutil::RecordingLogger log;
    Input input(log, in);
    auto got = input.GetAuthKeys();
    EXPECT_EQ(log.messages(), c.logs);
    if (c.terminal) {
      EXPECT_EQ(in.reads, 0);
    }
    // For error cases the message is the whole contract, and the key checks below do not apply.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), c.keys);
    // Each key is marked as from input and not as a CA key, is numbered by its position from 0,
    // and has an empty FileInfo because no file was involved.
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_TRUE((*got)[i].IsInputKey);
      EXPECT_FALSE((*got)[i].IsCAKey);
      EXPECT_EQ((*got)[i].Index, static_cast<int>(i));
      EXPECT_EQ((*got)[i].FileInfo, core::FileInfo{});
    }
  }
}

TEST(FdStdin, ReadsAPipeAndRecognisesNoTerminal) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string big(100000, 'z');
  // The pipe is enlarged to 1 MiB so the 100000-byte write completes before anyone reads; a pipe
  // of the usual Linux default of 64 KiB would block it.
  ASSERT_EQ(::fcntl(p[1], F_SETPIPE_SZ, 1 << 20) >= 0, true);
  ASSERT_EQ(::write(p[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::close(p[1]);
  // The write end is already closed, so ReadAll sees end of file right after the data.
  FdStdin in(p[0]);
  EXPECT_FALSE(in.IsTerminal());
  auto got = in.ReadAll();
  ::close(p[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
  // -1 is no descriptor, so the read must come back as an error rather than an empty string.
  FdStdin closed(-1);
  EXPECT_FALSE(closed.ReadAll().ok());
}

TEST(FdStdin, TerminalIsNotRead) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  ASSERT_EQ(::grantpt(fd), 0);
  ASSERT_EQ(::unlockpt(fd), 0);
  // Opens the terminal side of a fresh pseudo-terminal pair. O_NOCTTY keeps it from becoming the
  // test's controlling terminal.
  const int follower = ::open(::ptsname(fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(follower, 0);
  FdStdin in(follower);
  testutil::RecordingLogger log;
  Input input(log, in);
  auto got = input.GetAuthKeys();  // would block forever if it read
  ::close(follower);
  ::close(fd);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(log.messages(), ElementsAre("Standard input is a terminal, skipping input keys"));
}

}  // namespace
}  // namespace korvid::input
