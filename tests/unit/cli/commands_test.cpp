/*
 * Tests the helpers behind the authorize and authenticate commands. They cover the millisecond
 * "Seen" timestamp, log sanitising of key output, and building an AuthRequest from flags,
 * configuration and local key material. The password flow is run against its real wiring with no
 * reachable server, checking that credential buffers end up zeroed and that the password never
 * reaches the log. A prompt fed from a pipe instead of a terminal is also checked, along with the
 * buffer-zeroing helper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/authenticate.h"
#include "cli/authorize.h"
#include "core/json.h"
#include "testing/capture.h"
#include "testing/fake_logger.h"
#include "testing/temp_dir.h"

namespace korvid::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::Slurp;

// The fraction of a millisecond is dropped: 999 microseconds gives 0, and 1700000000 s plus 999900
// microseconds gives 1700000000999.
TEST(SeenStringTest, WholeMillisecondsSinceEpochFractionDropped) {
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {system_clock::time_point{}, "/Date(0)/"},
      {system_clock::time_point{microseconds(999)}, "/Date(0)/"},
      {system_clock::time_point{std::chrono::seconds(1700000000) + microseconds(999'900)}, "/Date(1700000000999)/"},
      {system_clock::time_point{std::chrono::seconds(1700000001)}, "/Date(1700000001000)/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getSeenString(c.at), c.want);
  }
}

// Trailing newlines are removed, and every inner newline is followed by '#', so "k1\n\nk2" becomes
// "k1\n#\n#k2" with each later line marked.
TEST(SanitizeOutputTest, TrailingNewlinesGoAndInnerOnesAreMarked) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\n\n", ""},
      {"ssh-ed25519 AAAA a\n", "ssh-ed25519 AAAA a"},
      {"k1\nk2\n\n", "k1\n#k2"},
      {"k1\n\nk2", "k1\n#\n#k2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeOutputForLog(c.in), c.want) << c.in;
  }
}

class FixedConfig final : public CommandConfig {
 public:
  std::string ApiHost() const override { return "keys.example.com"; }
  config::FailureMode FailureMode() const override { return config::FailureMode::FailOpen; }
  int64_t HttpTimeoutSeconds() const override { return 10; }
  std::string AuthorizedKeysFile() const override { return ".ssh/authorized_keys"; }
  std::string TrustedUserCAkeys() const override { return "/etc/ssh/ca.pub"; }
  std::string AuthorizedPrincipalsFile() const override { return "none"; }
};

// Each request field is traced back to its source. The fingerprint is set to a marker that must
// not appear in the encoded request.
TEST(BuildAuthRequestTest, FillsEveryFieldFromFlagsConfigurationAndLocalMaterial) {
  Args a;
  a.hostName = "host1";
  a.userName = "alice";
  a.keyType = "ssh-ed25519";
  a.authKey = "AAAAC3Nza";
  a.connectionEndpoints = "10.0.0.1 5555 10.0.0.2 22";
  a.routingDomain = "rdomain0";
  a.keyFingerprint = "SHA256:never-sent";
  core::KeyEntry fileKey;
  fileKey.PublicKey = "ssh-ed25519 AAAAfile";
  core::KeyEntry inputKey;
  inputKey.PublicKey = "ssh-ed25519 AAAAinput";
  inputKey.IsInputKey = true;
  core::PrincipalEntry principal;
  principal.Name = "ops";
  core::KeyEntry out;
  out.PublicKey = "ssh-ed25519 AAAAout";

  // A time point of 1234 ms gives Seen "/Date(1234)/"; file and input keys keep their order.
  const api::AuthRequest rq =
      buildAuthRequest(a, FixedConfig(), "1001", "agent-1", {fileKey, inputKey}, {principal}, {out},
                       std::chrono::system_clock::time_point{std::chrono::milliseconds(1234)});

  EXPECT_EQ(rq.Host, "host1");
  EXPECT_EQ(rq.Account, "alice");
  EXPECT_EQ(rq.KeyType, "ssh-ed25519");
  EXPECT_EQ(rq.PublicKey, "AAAAC3Nza");
  EXPECT_EQ(rq.Connection, "10.0.0.1 5555 10.0.0.2 22");
  EXPECT_EQ(rq.RoutingDomain, "rdomain0");
  EXPECT_EQ(rq.UserID, "1001");
  EXPECT_EQ(rq.Seen, "/Date(1234)/");
  ASSERT_EQ(rq.AuthKeys.size(), 2U);
  EXPECT_EQ(rq.AuthKeys[0].PublicKey, "ssh-ed25519 AAAAfile");
  EXPECT_TRUE(rq.AuthKeys[1].IsInputKey);
  ASSERT_EQ(rq.AuthPrincipals.size(), 1U);
  EXPECT_EQ(rq.AuthPrincipals[0].Name, "ops");
  EXPECT_EQ(rq.AgentId, "agent-1");
  EXPECT_EQ(rq.AuthorizedKeysFile, ".ssh/authorized_keys");
  EXPECT_EQ(rq.TrustedUserCAkeys, "/etc/ssh/ca.pub");
  EXPECT_EQ(rq.AuthorizedPrincipalsFile, "none");
  ASSERT_EQ(rq.OutputKeys.size(), 1U);
  EXPECT_EQ(rq.OutputKeys[0].PublicKey, "ssh-ed25519 AAAAout");
  // The fingerprint is only a cache key; it never travels.
  EXPECT_THAT(api::EncodeAuthRequest(rq), ::testing::Not(HasSubstr("never-sent")));
}

// The password flow with the real wiring but no server configured: the
// grant cannot be obtained, and the credential buffers must be zero after.
class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::tmpfile();
    err = std::tmpfile();
    env.out = out;
    env.err = err;
    env.logOptions.syslogPaths = {dir / "no-such-socket"};
  }
  void TearDown() override {
    std::fclose(out);
    std::fclose(err);
  }

  testutil::TempDir dir;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
  Environment env;
};

// The flow returns an ok status although authentication fails: the failure goes to standard output
// as an error line and to the logger once at error level. Afterwards both buffers keep their
// lengths, 5 for the user and 15 for the password, but every byte is zero, and no log message
// contains the password.
TEST_F(AuthenticateTest, CredentialBuffersAreZeroAfterAFailedFlow) {
  Wiring w(env);
  FlagValues values;
  values.SetDefaults();
  values.args.userName = "admin";
  values.args.password = "s3cret-password";
  testutil::RecordingLogger logger;
  RunContext ctx{values.args, values, logger, w.configView, w.terminal, w};
  Credentials creds;

  const util::Status st = cli::runAuthenticateUser(ctx, creds);

  EXPECT_TRUE(st.ok());
  ASSERT_EQ(creds.user.size(), 5U);
  ASSERT_EQ(creds.password.size(), 15U);
  EXPECT_EQ(std::string(creds.user.begin(), creds.user.end()), std::string(5, '\0'));
  EXPECT_EQ(std::string(creds.password.begin(), creds.password.end()), std::string(15, '\0'));
  EXPECT_EQ(Slurp(out), "\033[31m[ERROR] Authentication Failed\033[0m\n");
  ASSERT_EQ(logger.messages(log::Level::kError).size(), 1U);
  EXPECT_THAT(logger.messages(log::Level::kError)[0], HasSubstr("Failed to authenticate: "));
  for (const auto& m : logger.messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("s3cret-password")));
  }
}

// Standard input is a pipe holding "admin\n" whose write end is closed. Reading the username from
// it fails with the text of ENOTTY, which is shown framed on standard output and as an Error line
// on standard error, and Run returns 1.
TEST_F(AuthenticateTest, PromptFromSomethingThatIsNotATerminalFailsWithExitStatusOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "admin\n", 6), 6);
  ::close(fds[1]);
  env.inFd = fds[0];
  const std::string cfg = dir.path();
  const std::vector<const char*> argv = {"korvidhelper", "authenticate", "--config-path", cfg.c_str()};

  const int status = cli::Run(static_cast<int>(argv.size()), argv.data(), env);
  ::close(fds[0]);

  EXPECT_EQ(status, 1);
  const std::string o = Slurp(out);
  EXPECT_THAT(o, HasSubstr("Enter username:\033[31m[ERROR] \nFailed to read username:\n\033[0m\n"));
  EXPECT_THAT(o, HasSubstr("\033[31m[ERROR] read: Inappropriate ioctl for device\033[0m\n"));
  EXPECT_THAT(Slurp(err), HasSubstr("Error: read: Inappropriate ioctl for device\n"));
}

// Bytes with the high bit set are zeroed as well, and an empty buffer is left empty without error.
TEST(CleanMemoryTest, ZeroesEveryByte) {
  std::vector<char> buf = {'p', 'w', '\xff'};
  cleanMemory(buf);
  EXPECT_THAT(buf, ElementsAre('\0', '\0', '\0'));
  std::vector<char> empty;
  cleanMemory(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace korvid::cli
