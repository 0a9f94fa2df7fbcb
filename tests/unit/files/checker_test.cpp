/*
 * Unit tests for AuthorizeFileChecker, which turns the AuthorizedKeysFile,
 * AuthorizedPrincipalsFile and TrustedUserCAkeys settings into parsed keys and principals. The
 * fixture wires the checker to fakes. FakeConfig supplies the setting strings, FakeReader serves
 * contents or errors by path and records each request, FixedStatOs reports the same regular 0600
 * file for every stat, and RecordingLogger captures messages by level. The tests cover template
 * expansion, which per-file failures are logged and skipped versus returned, and user id parsing.
 * A last test runs the real SshSecureFileReader on real files to check the FileInfo stamp.
 */
#include "files/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "crypto/fixtures.h"
#include "testing/fake_logger.h"
#include "testing/temp_dir.h"

namespace korvid::files {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = log::Level;

struct FakeConfig final : AuthFilesConfig {
  std::string keys, principals, ca;
  std::string AuthorizedKeysFile() const override { return keys; }
  std::string AuthorizedPrincipalsFile() const override { return principals; }
  std::string TrustedUserCAkeys() const override { return ca; }
};

// Serves contents or errors by path and remembers every request.
struct FakeReader final : SecureFileReader {
  std::map<std::string, util::Result<std::string>> files;
  std::vector<SshSecureFile> requests;
  // Every request is recorded before lookup, including failures. An unknown path gets an ENOENT
  // "open" error, which the checker reports as "file does not exist".
  util::Result<std::string> ReadFile(const SshSecureFile& f) override {
    requests.push_back(f);
    const auto it = files.find(f.path);
    if (it == files.end()) {
      return util::Error::FromErrno(ENOENT, "open", f.path);
    }
    return it->second;
  }
};

// Answers every status query with a fixed file time and mode.
struct FixedStatOs final : SafePathOs {
  // These return errors, so any call through them fails with a visible message rather than
  // touching the real file system.
  util::Result<util::UniqueFd> OpenRead(const std::string&) override { return util::Error("unused"); }
  util::Result<struct stat> Fstat(int) override { return util::Error("unused"); }
  util::Result<struct stat> Stat(const std::string& path) override {
    // A path containing "vanishing" is readable through FakeReader but fails at stat, which tests
    // a file that disappears between read and stamp.
    if (path.find("vanishing") != std::string::npos) {
      return util::Error::FromErrno(ENOENT, "stat", path);
    }
    struct stat st {};
    st.st_mode = S_IFREG | 0600;
    st.st_mtim.tv_sec = 1700000000;
    // Together with 1700000000 seconds this becomes ModTime 1700000000123: the nanoseconds divided
    // by 1000000 truncate 123.999999 to 123.
    st.st_mtim.tv_nsec = 123999999;
    return st;
  }
  util::Result<struct stat> Lstat(const std::string& p) override { return Stat(p); }
  util::Result<std::string> Getcwd() override { return std::string("/"); }
};

// Only the type-and-key part of each fixture line is kept, so tests can append their own comments.
const std::string kEd = testutil::TypeAndKey(testutil::SshFixtureNamed("ed25519").line);
const std::string kCa = testutil::TypeAndKey(testutil::SshFixtureNamed("user_ca").line);
// A function, not a global: ErrSecurityViolation lives in another unit.
util::Error rejected() { return util::Error::Wrapped("security violation:Path /x is a symlink", ErrSecurityViolation); }

class CheckerTest : public ::testing::Test {
 protected:
  FakeConfig cfg;
  testutil::RecordingLogger log;
  FakeReader reader;
  FixedStatOs os;
  // Declared last because members are built in declaration order, so cfg, log, reader and os exist
  // before the checker takes references to them.
  AuthorizeFileChecker checker{cfg, log, reader, os};
};

TEST(ExpandPath, TokensJoinAndClean) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  };
  // %u is the user name, %U the uid string and %h the home. Relative results are joined to home
  // and cleaned, unless cleaning leaves a leading "..", in which case the input is returned
  // unchanged. Absolute paths are not cleaned. "%%" collapses to "%" before %u is replaced, so
  // "%%u" ends as "%alice". Unknown tokens like %x are kept, and "NONE" is just a relative name
  // here.
  const std::vector<Case> cases = {
      {".ssh/authorized_keys", "/home/alice", "/home/alice/.ssh/authorized_keys"},
      {"/etc/ssh/keys/%u", "/home/alice", "/etc/ssh/keys/alice"},
      {"/etc/ssh/keys/%U", "/home/alice", "/etc/ssh/keys/500"},
      {"%h/.ssh/k", "/home/alice", "/home/alice/.ssh/k"},
      {"/keys/%%u-%x-%U%h", "/h", "/keys/%alice-%x-500/h"},
      {"../shared/keys", "/home/alice", "../shared/keys"},
      {"..", "/home/alice", ".."},
      {"./keys", "/home/alice", "/home/alice/keys"},
      {"a/../../b", "/home/alice", "a/../../b"},
      {"a/../b", "/home/alice", "/home/alice/b"},
      {".ssh//authorized_keys", "/home/alice/", "/home/alice/.ssh/authorized_keys"},
      {"//etc//./keys", "/home/alice", "//etc//./keys"},
      {"./x//y", "", "x/y"},
      {"NONE", "/home/alice", "/home/alice/NONE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::expandPath(c.path, "500", "alice", c.home), c.want) << c.path;
  }
  // Later steps scan what earlier ones inserted; the same step does not.
  EXPECT_EQ(detail::expandPath("/k/%u", "5", "%h%u", "/home"), "/k//home%u");
}

TEST_F(CheckerTest, AuthKeysFromEveryTemplate) {
  cfg.keys = ".ssh/authorized_keys /etc/ssh/keys/%u";
  // The first file yields two keys, with Index 0 and 1. The second file, despite leading blank
  // lines and spaces, yields one key whose Index restarts at 0.
  reader.files.emplace("/home/alice/.ssh/authorized_keys", "# c\n" + kEd + " first\n\n" + kCa + "\n");
  reader.files.emplace("/etc/ssh/keys/alice", "\n\n  " + kCa + " second");
  auto keys = checker.GetAuthKeys("500", "alice", "/home/alice");
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 3u);
  const core::FileInfo first{"/home/alice/.ssh/authorized_keys", 1700000000123, "-rw-------"};
  EXPECT_EQ((*keys)[0].FileInfo, first);
  EXPECT_EQ((*keys)[0].Comment, "first");
  EXPECT_EQ((*keys)[1].Index, 1);
  EXPECT_EQ((*keys)[2].FileInfo.File, "/etc/ssh/keys/alice");
  EXPECT_EQ((*keys)[2].Index, 0);
  ASSERT_EQ(reader.requests.size(), 2u);
  EXPECT_EQ(reader.requests[0].homeDir, "/home/alice");
  // The uid string "500" reaches the reader as the integer 500, and user files are not rootOnly.
  EXPECT_EQ(reader.requests[0].userId, 500);
  EXPECT_FALSE(reader.requests[0].rootOnly);
  EXPECT_THAT(log.messages(), ElementsAre("Expanding AuthorizedKeysFile value \".ssh/authorized_keys\"",
                                          "Expanded AuthorizedKeysFile value: \"/home/alice/.ssh/authorized_keys\"",
                                          "Reading file: /home/alice/.ssh/authorized_keys",
                                          "Skipping invalid line 1 in authorized_keys: 'no key found'",
                                          "2 keys found in /home/alice/.ssh/authorized_keys",
                                          "Expanding AuthorizedKeysFile value \"/etc/ssh/keys/%u\"",
                                          "Expanded AuthorizedKeysFile value: \"/etc/ssh/keys/alice\"",
                                          "Reading file: /etc/ssh/keys/alice", "1 keys found in /etc/ssh/keys/alice"));
}

TEST_F(CheckerTest, AuthKeysFailureTable) {
  // Every per-file failure is logged and skipped, so GetAuthKeys still succeeds with no keys. A
  // missing file or security rejection logs a warning. A read error or parse failure logs an
  // error, including /vanishing, whose stat fails after a good read.
  cfg.keys = "/a /b /c /d /e /f /vanishing";
  reader.files.emplace("/b", rejected());
  reader.files.emplace("/c", util::Error("read /c: Input/output error"));
  reader.files.emplace("/d", " \n\t");
  reader.files.emplace("/e", "# nothing\n");
  reader.files.emplace("/f", std::string(70000, 'x'));
  reader.files.emplace("/vanishing", kEd);
  auto keys = checker.GetAuthKeys("7", "u", "/h");
  ASSERT_TRUE(keys.ok());
  EXPECT_THAT(*keys, IsEmpty());
  EXPECT_THAT(log.messages(Level::kWarn),
              ElementsAre("AuthorizedKeysFile file does not exist: /a",
                          "AuthorizedKeysFile /b rejected: insecure ownership or permissions (security "
                          "violation:Path /x is a symlink)",
                          "Skipping invalid line 1 in authorized_keys: 'no key found'"));
  EXPECT_THAT(log.messages(Level::kError),
              ElementsAre("Failed to read AuthorizedKeysFile /c: read /c: Input/output error",
                          "Failed to parse keys from AuthorizedKeysFile file /d: the file is empty: /d",
                          "Failed to parse keys from AuthorizedKeysFile file /e: the file /e does not contain a "
                          "valid public key",
                          "Failed to parse keys from AuthorizedKeysFile file /f: failed to parse keys from file /f: "
                          "error reading authorized_keys content: token too long",
                          "Failed to parse keys from AuthorizedKeysFile file /vanishing: stat /vanishing: No such "
                          "file or directory"));
}

TEST_F(CheckerTest, AuthKeysSpecialValues) {
  // An empty setting falls back to a default of two templates, the second being
  // .ssh/authorized_keys2 under home.
  cfg.keys = "";
  ASSERT_TRUE(checker.GetAuthKeys("1", "u", "/h").ok());
  EXPECT_EQ(log.messages()[0], "AuthorizedKeysFile value is not set, using default");
  ASSERT_EQ(reader.requests.size(), 2u);
  EXPECT_EQ(reader.requests[1].path, "/h/.ssh/authorized_keys2");

  reader.requests.clear();
  log.clear();
  // A "none" token, even after another template, stops every read for the call.
  cfg.keys = ".ssh/authorized_keys none";
  auto none = checker.GetAuthKeys("1", "u", "/h");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(reader.requests, IsEmpty());
  EXPECT_THAT(log.messages(), ElementsAre("AuthorizedKeysFile value is set to none, not using user keys"));

  // The uid must parse as a whole integer in range: letters, empty, a leading space, a decimal
  // point, two signs and a 20-digit number all fail. A single + or - sign is accepted.
  for (const char* bad : {"abc", "", " 1", "1.0", "+-1", "99999999999999999999"}) {
    auto err = checker.GetAuthKeys(bad, "u", "/h");
    ASSERT_FALSE(err.ok()) << bad;
    EXPECT_THAT(err.error().Message(), ::testing::StartsWith(std::string("failed to convert user id ") + bad + ": "));
  }
  EXPECT_EQ(checker.GetAuthKeys("abc", "u", "/h").error().Message(),
            "failed to convert user id abc: parsing \"abc\": invalid syntax");
  EXPECT_TRUE(checker.GetAuthKeys("+12", "u", "/h").ok());
  EXPECT_TRUE(checker.GetAuthKeys("-3", "u", "/h").ok());
}

TEST_F(CheckerTest, TrustedUserCAkeys) {
  for (const char* off : {"", "none"}) {
    // Both empty and "none" disable CA keys without any read.
    cfg.ca = off;
    auto none = checker.GetTrustedUserCAkeys();
    ASSERT_TRUE(none.ok());
    EXPECT_THAT(*none, IsEmpty());
  }
  EXPECT_THAT(reader.requests, IsEmpty());

  // The CA path is used as given, without expansion, home join or splitting on its space. The
  // request is rootOnly with an empty homeDir.
  cfg.ca = "rel/ca keys";
  reader.files.emplace("rel/ca keys", kCa + " ca\n");
  auto keys = checker.GetTrustedUserCAkeys();
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_TRUE((*keys)[0].IsCAKey);
  EXPECT_EQ((*keys)[0].FileInfo.File, "rel/ca keys");
  ASSERT_EQ(reader.requests.size(), 1u);
  EXPECT_TRUE(reader.requests[0].rootOnly);
  EXPECT_EQ(reader.requests[0].homeDir, "");
  EXPECT_EQ(log.messages().back(), "1 CA keys found in rel/ca keys");

  struct Case {
    util::Result<std::string> content;
    Level level;
    std::string message;
  };
  // CA failures never fail the call. A security rejection and an empty file log warnings, and a
  // read error logs an error.
  const std::vector<Case> cases = {
      {rejected(), Level::kWarn,
       "TrustedUserCAkeys /ca rejected: insecure ownership or permissions (security violation:Path /x is a symlink)"},
      {util::Error("boom"), Level::kError, "Failed to read TrustedUserCAkeys /ca: boom"},
      {std::string("\n"), Level::kWarn, "Failed to parse TrustedUserCAkeys file /ca: the file is empty: /ca"},
  };
  cfg.ca = "/ca";
  for (const auto& c : cases) {
    reader.files.erase("/ca");
    reader.files.emplace("/ca", c.content);
    log.clear();
    auto got = checker.GetTrustedUserCAkeys();
    ASSERT_TRUE(got.ok());
    EXPECT_THAT(*got, IsEmpty());
    EXPECT_THAT(log.messages(c.level), ElementsAre(c.message));
  }
  reader.files.erase("/ca");
  log.clear();
  EXPECT_TRUE(checker.GetTrustedUserCAkeys().ok());
  EXPECT_THAT(log.messages(Level::kWarn), ElementsAre("TrustedUserCAkeys file does not exist: /ca"));
}

TEST_F(CheckerTest, AuthorizedPrincipals) {
  cfg.principals = "/etc/ssh/principals/%u";
  reader.files.emplace("/etc/ssh/principals/alice", "# ops\nfrom=\"10.0.0.0/8\" alice\nroot\n");
  auto got = checker.GetAuthorizedPrincipals("500", "alice", "/home/alice");
  ASSERT_TRUE(got.ok());
  // Each principal line keeps its leading options as a list. Comment lines are skipped.
  EXPECT_EQ(*got, (std::vector<core::PrincipalEntry>{{{"from=\"10.0.0.0/8\""}, "alice"}, {{}, "root"}}));
  EXPECT_THAT(log.messages(), ElementsAre("Expanding AuthorizedPrincipalsFile value \"/etc/ssh/principals/%u\"",
                                          "Expanded AuthorizedPrincipalsFile value: \"/etc/ssh/principals/alice\"",
                                          "Reading AuthorizedPrincipalsFile file: /etc/ssh/principals/alice",
                                          "2 principals found in /etc/ssh/principals/alice"));

  struct Case {
    util::Result<std::string> content;
    std::string error;    // empty: no error and no entries
    std::string logLine;  // warning or error line
  };
  // Unlike key files, an empty file, one with only comments, or an over-long token is returned as
  // an error. A security rejection or read error is only logged and gives an empty success.
  const std::vector<Case> cases = {
      {std::string("  \n"), "the file is empty: /p", ""},
      {std::string("# only\n#comments"), "no principals found in the specified file: /p", ""},
      {std::string(70000, 'p'), "failed to parse file /p: token too long", ""},
      {rejected(), "",
       "AuthorizedPrincipalsFile /p rejected: insecure ownership or permissions (security violation:Path /x is a "
       "symlink)"},
      {util::Error("boom"), "", "Failed to read AuthorizedPrincipalsFile file /p: boom"},
  };
  cfg.principals = "/p";
  for (const auto& c : cases) {
    reader.files.erase("/p");
    reader.files.emplace("/p", c.content);
    log.clear();
    auto r = checker.GetAuthorizedPrincipals("1", "u", "/h");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_THAT(*r, IsEmpty());
      EXPECT_EQ(log.messages().back(), c.logLine);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  reader.files.erase("/p");
  auto missing = checker.GetAuthorizedPrincipals("1", "u", "/h");
  ASSERT_TRUE(missing.ok());
  // A missing principals file is a warning with an empty success.
  EXPECT_EQ(log.messages(Level::kWarn).back(), "AuthorizedPrincipalsFile file does not exist: /p");
  EXPECT_EQ(checker.GetAuthorizedPrincipals("x", "u", "/h").error().Message(),
            "failed to convert user id x: parsing \"x\": invalid syntax");
  cfg.principals = "none";
  // With "none", even the invalid uid "x" succeeds, so the setting is checked before the uid is
  // parsed.
  EXPECT_TRUE(checker.GetAuthorizedPrincipals("x", "u", "/h").ok());
}

// The whole road on real files: reader, checks, parser and status stamp.
TEST(CheckerRealFiles, StampsTheFilesOrigin) {
  testutil::TempDir tmp;
  const std::string home = tmp.Mkdir("home");
  tmp.Mkdir("home/.ssh");
  const std::string file = tmp.Write("home/.ssh/authorized_keys", kEd + "\n");
  ::chmod(home.c_str(), 0755);
  ::chmod((home + "/.ssh").c_str(), 0700);
  ::chmod(file.c_str(), 0640);
  // The real stat is taken before the run, so the expected ModTime is computed from the same
  // seconds and nanoseconds the checker sees.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  FakeConfig cfg;
  cfg.keys = ".ssh/authorized_keys";
  testutil::RecordingLogger log;
  SshSecureFileReader reader;
  // No SafePathOs is passed here, so the checker uses its own instead of a fake.
  AuthorizeFileChecker checker(cfg, log, reader);
  // The running user's id is passed, and that user owns the files just created. A key file with
  // mode 0640 under a 0755 home and 0700 .ssh is accepted.
  auto keys = checker.GetAuthKeys(std::to_string(::getuid()), "me", home);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].FileInfo.File, file);
  EXPECT_EQ((*keys)[0].FileInfo.Mode, "-rw-r-----");
  // Milliseconds are seconds * 1000 plus nanoseconds / 1000000, truncated, matching the fake case
  // above.
  EXPECT_EQ((*keys)[0].FileInfo.ModTime, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
}

}  // namespace
}  // namespace korvid::files
