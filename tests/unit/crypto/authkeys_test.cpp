/*
 * Tests the authorized_keys and authorized_principals parsers and the certificate helpers. Keys
 * are numbered by their order among valid keys, and each skipped non-blank line gives a warning
 * naming its 1-based line. Input of only comments or white space is an error, and any over-long
 * line fails the whole read. The principals parser splits a line at its last space outside double
 * quotes into options and name.
 */
#include "crypto/authkeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/cert.h"
#include "crypto/fixtures.h"
#include "testing/fake_logger.h"

namespace korvid::crypto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bare "type base64" text of two fixtures, comments dropped, so each test line controls every
// other word.
const std::string kEd = testutil::TypeAndKey(testutil::SshFixtureNamed("ed25519").line);
const std::string kRsa = testutil::TypeAndKey(testutil::SshFixtureNamed("rsa4096").line);

// Index counts valid keys from 0, so a skipped line leaves no gap. Blank lines are skipped
// silently, carriage returns and leading white space are tolerated, and warnings use line numbers
// that include blank lines.
TEST(GetAllKeysWithLogger, NumbersLinesAndValidKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<int> indexes;
    std::vector<std::string> warnings;
  };
  // A comment line is warned about like any line without a key, using the base reason with no
  // detail.
  const std::string warn1 = "Skipping invalid line 1 in authorized_keys: 'no key found'";
  const std::vector<Case> cases = {
      {"blank lines first", "\n\n" + kEd + "\n", {0}, {}},
      {"comment then key", "# mine\n" + kEd, {0}, {warn1}},
      {"garbage in the middle",
       kEd + "\ngarbage\r\n" + kRsa + "\n",
       {0, 1},
       {"Skipping invalid line 2 in authorized_keys: 'no key found: unknown key type \"garbage\"'"}},
      {"carriage returns and white space", "  " + kEd + " c\r\n\r\n\t" + kRsa + "\r\n", {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordingLogger log;
    auto keys = GetAllKeysWithLogger(c.in, &log);
    ASSERT_TRUE(keys.ok()) << keys.error().Message();
    std::vector<int> idx;
    for (const auto& k : *keys) {
      idx.push_back(k.Index);
      EXPECT_FALSE(k.IsCAKey || k.IsInputKey);
      // Keys read from content rather than a file carry an empty FileInfo and neither flag.
      EXPECT_TRUE(k.FileInfo == core::FileInfo{});
    }
    EXPECT_EQ(idx, c.indexes);
    EXPECT_EQ(log.messages(log::Level::kWarn), c.warnings);
    // No messages at any other level.
    EXPECT_EQ(log.messages().size(), c.warnings.size());
  }
}

TEST(GetAllKeysWithLogger, KeyEntryFields) {
  // Options split on commas outside quotes, the comment has its surrounding white space trimmed,
  // and a null logger is accepted.
  auto keys = GetAllKeysWithLogger("no-pty,command=\"a,b\" " + kEd + "  the comment \n" + kRsa, nullptr);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_THAT((*keys)[0].Options, ElementsAre("no-pty", "command=\"a,b\""));
  EXPECT_EQ((*keys)[0].PublicKey, kEd);
  EXPECT_EQ((*keys)[0].Comment, "the comment");
  EXPECT_THAT((*keys)[1].Options, IsEmpty());
  EXPECT_EQ((*keys)[1].PublicKey, kRsa);
  EXPECT_EQ((*keys)[1].Comment, "");
  EXPECT_EQ((*keys)[1].Index, 1);
}

// Empty input gives an empty list, while input holding only comments or white space is an error.
TEST(GetAllKeysWithLogger, Errors) {
  auto empty = GetAllKeysWithLogger("", nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());

  testutil::RecordingLogger log;
  auto comments = GetAllKeysWithLogger("# a\n\n# b\n", &log);
  ASSERT_FALSE(comments.ok());
  EXPECT_EQ(comments.error().Message(), "no valid key found");
  EXPECT_EQ(log.messages(log::Level::kWarn).size(), 2u);
  EXPECT_FALSE(GetAllKeysWithLogger("\n \n", nullptr).ok());

  // 65,535 bytes and a line feed fit; one byte more does not, and the valid
  // key before it is discarded too.
  const std::string fits(kMaxLineBytes - 1, '#');
  auto ok = GetAllKeysWithLogger(kEd + "\n" + fits + "\n", nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);
  // The over-long line may end with a newline, end the input, or be followed by a valid key; every
  // case fails the whole call.
  for (const std::string& tail : {fits + "#\n", fits + "#", fits + "#\n" + kRsa}) {
    auto tooLong = GetAllKeysWithLogger(kEd + "\n" + tail, nullptr);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().Message(), "error reading authorized_keys content: token too long");
  }
}

// "a b c" shows the split at the last space: options "a b", name "c". A tab does not separate, an
// unbalanced quote keeps the rest in the name, and empty options between commas are dropped.
TEST(ParseAuthorizedPrincipals, Syntax) {
  using P = core::PrincipalEntry;
  struct Case {
    std::string in;
    std::vector<P> want;
  };
  const std::vector<Case> cases = {
      {"alice", {P{{}, "alice"}}},
      {"from=\"10.0.0.1\",no-pty alice", {P{{"from=\"10.0.0.1\"", "no-pty"}, "alice"}}},
      {"a b c", {P{{"a b"}, "c"}}},
      {"command=\"echo hi there\" bob", {P{{"command=\"echo hi there\""}, "bob"}}},
      {"# comment\n   \n\talice\t\n", {P{{}, "alice"}}},
      {"opts\talice", {P{{}, "opts\talice"}}},
      {"no-pty \"unbalanced alice", {P{{"no-pty"}, "\"unbalanced alice"}}},
      {"x,,y  carol\r\nbob\n", {P{{"x", "y"}, "carol"}, P{{}, "bob"}}},
      {"", {}},
      {"# only\n#comments\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseAuthorizedPrincipals(c.in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // A line of exactly kMaxLineBytes bytes with no newline already fails, so a principal line's
  // content must be shorter than the limit.
  auto tooLong = ParseAuthorizedPrincipals("alice\n" + std::string(kMaxLineBytes, 'x'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Message(), "token too long");
}

// Pieces are trimmed and empty ones dropped, and a comma inside quotes does not split. A backslash
// does not escape a quote here, so in the third case the quote after it ends the quoted part and
// the next comma splits.
TEST(SplitOptions, Pieces) {
  EXPECT_THAT(detail::splitOptions(" a , , b ,\"c,d\" "), ElementsAre("a", "b", "\"c,d\""));
  EXPECT_THAT(detail::splitOptions("x=\"unbalanced, y"), ElementsAre("x=\"unbalanced, y"));
  EXPECT_THAT(detail::splitOptions("a=\"\\\",b\""), ElementsAre("a=\"\\\"", "b\""));
  EXPECT_THAT(detail::splitOptions(",,"), IsEmpty());
}

// Only the exact lower-case names listed count as certificates; upper case and the security-key
// certificate name do not.
TEST(IsCert, ExactNames) {
  EXPECT_FALSE(IsCert("ssh-ed25519"));
  EXPECT_FALSE(IsCert("SSH-ED25519-CERT-V01@OPENSSH.COM"));
  EXPECT_FALSE(IsCert("sk-ssh-ed25519-cert-v01@openssh.com"));
  for (const char* t :
       {"ssh-rsa-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
        "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
        "ssh-ed25519-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com"}) {
    EXPECT_TRUE(IsCert(t)) << t;
  }
}

// Fixtures named cert_ must yield the principals ssh-keygen lists; every other fixture must fail
// with ErrNotACertificate.
TEST(GetCertPrincipals, FromCommandLineValues) {
  for (const auto& f : testutil::SshFixtures()) {
    SCOPED_TRACE(f.name);
    const std::string type = testutil::KeyTypeOf(f.line);
    auto got = GetCertPrincipals(GetCertBytes(type, testutil::KeyTextOf(f.line)));
    if (std::string_view(f.name).starts_with("cert_")) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, f.principals);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(util::Is(got.error(), ErrNotACertificate));
      EXPECT_EQ(got.error().Message(), "not an SSH certificate");
    }
  }
  // sshd names an RSA certificate by its signature algorithm.
  const auto& rsa = testutil::SshFixtureNamed("cert_rsa");
  auto viaAlg = GetCertPrincipals(GetCertBytes("rsa-sha2-256-cert-v01@openssh.com", testutil::KeyTextOf(rsa.line)));
  ASSERT_TRUE(viaAlg.ok());
  EXPECT_THAT(*viaAlg, ElementsAre("alice", "bob"));
  // GetCertBytes joins type and text with one space.
  EXPECT_EQ(GetCertBytes("t", "k"), "t k");
  // A certificate type name with an undecodable body fails with an error other than
  // ErrNotACertificate.
  auto bad = GetCertPrincipals(GetCertBytes("ssh-ed25519-cert-v01@openssh.com", "AAAA"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(util::Is(bad.error(), ErrNotACertificate));
}

}  // namespace
}  // namespace korvid::crypto
