/*
 * Tests how Output turns stored keys into authorized_keys lines. A fixture feeds file, CA, input
 * and principal entries into Output through Data().Init, then ProcessKeys picks the entries for a
 * plain or certificate login, and BuildOutput or WriteOutput renders them as text. The certificate
 * cases run through one table that resets the shared fixture before each case. The localData tests
 * check that the getters hand out copies and read the configuration when they are called. Warnings
 * and debug lines are checked through the recording logger.
 */
#include "output/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_logger.h"

namespace korvid::output {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = log::Level;
using core::KeyEntry;
using core::PrincipalEntry;

// Each getter returns its field as it is at call time, so a test can change a path after building
// Output and see the effect.
struct FakeConfig final : Config {
  std::string keys = ".ssh/authorized_keys";
  std::string principals = "/etc/ssh/principals/%u";
  std::string ca = "/etc/ssh/ca.pub";
  std::string AuthorizedKeysFile() const override { return keys; }
  std::string AuthorizedPrincipalsFile() const override { return principals; }
  std::string TrustedUserCAkeys() const override { return ca; }
};

// Builds a key with file metadata, as read from an authorized keys file; with the defaults it
// renders as a bare key with no options or comment.
KeyEntry fileKey(std::string pk, std::vector<std::string> opts = {}, std::string comment = "", int index = 0) {
  KeyEntry k;
  k.FileInfo = {"/home/u/.ssh/authorized_keys", 1700000000000, "-rw-------"};
  k.PublicKey = std::move(pk);
  k.Options = std::move(opts);
  k.Comment = std::move(comment);
  k.Index = index;
  return k;
}
// An input key carries no file metadata and is marked only by IsInputKey.
KeyEntry inputKey(std::string pk) {
  KeyEntry k;
  k.PublicKey = std::move(pk);
  k.IsInputKey = true;
  return k;
}
// A key from the trusted CA file; only the comment, options and Index vary between tests.
KeyEntry caKey(std::string pk, std::string comment, std::vector<std::string> opts = {}, int index = 0) {
  KeyEntry k;
  k.FileInfo = {"/etc/ssh/ca.pub", 1600000000000, "-rw-r--r--"};
  k.PublicKey = std::move(pk);
  k.Comment = std::move(comment);
  k.Options = std::move(opts);
  k.IsCAKey = true;
  k.Index = index;
  return k;
}

class OutputTest : public ::testing::Test {
 protected:
  // Builds a fresh Output from the fixture's current members on every call, so a test can change
  // them and run again.
  std::string run(bool isCert, const std::vector<std::string>& certPrincipals) {
    Output out(cfg, log);
    out.Data().Init(input, files, ca, principals);
    return BuildOutput(out.ProcessKeys(isCert, certPrincipals));
  }
  FakeConfig cfg;
  testutil::RecordingLogger log;
  // The defaults are one file key and one CA key with no options, which give the fileLine and
  // cert-authority lines expected below.
  std::vector<KeyEntry> input, files = {fileKey("ssh-ed25519 AAAAfile", {}, "f")},
                               ca = {caKey("ssh-ed25519 AAAAca", "ca")};
  std::vector<PrincipalEntry> principals;
};

TEST_F(OutputTest, PlainLogin) {
  files = {fileKey("ssh-ed25519 AAAA1", {"no-pty", "command=\"echo a, b\""}, "first"), fileKey("ssh-rsa AAAA2")};
  // Options are joined by commas ahead of the key, and the comment follows the key. A comma inside
  // a quoted option value stays as it is, and a key with no options or comment is printed alone.
  EXPECT_EQ(run(false, {}), "no-pty,command=\"echo a, b\" ssh-ed25519 AAAA1 first\nssh-rsa AAAA2\n");
  // A plain login never uses the CA keys, whatever the principals.
  principals = {{{}, "alice"}};
  EXPECT_EQ(run(false, {"alice"}), "no-pty,command=\"echo a, b\" ssh-ed25519 AAAA1 first\nssh-rsa AAAA2\n");
  // Neither plain login logs anything, not even debug lines.
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(OutputTest, InputKeysAndKeysFileNone) {
  input = {inputKey("ssh-ed25519 AAAAin")};
  // Input keys follow the file keys.
  EXPECT_EQ(run(false, {}), "ssh-ed25519 AAAAfile f\nssh-ed25519 AAAAin\n");
  cfg.keys = "none";
  // The value none drops the file keys but keeps the input keys.
  EXPECT_EQ(run(false, {}), "ssh-ed25519 AAAAin\n");
  cfg.keys = ".ssh/a none";  // only the whole value counts here
  EXPECT_EQ(run(false, {}), "ssh-ed25519 AAAAfile f\nssh-ed25519 AAAAin\n");
}

TEST_F(OutputTest, CertificateLogins) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> certPrincipals;
    std::string want;
    std::vector<std::string> warnings;
  };
  const std::string fileLine = "ssh-ed25519 AAAAfile f\n";
  const std::string noPrincipals =
      "No authorized principals are configured for the account, proceed with authorized_keys only.";
  const std::vector<Case> cases = {
      {"principals file none",
       [&] { cfg.principals = "none"; },
       {"alice"},
       fileLine + "cert-authority ssh-ed25519 AAAAca ca\n",
       {}},
      {"file order wins",
       [&] {
         // The file lists alice first, so alice is chosen although the certificate names bob
         // first. Only alice's options follow the generated principals= option.
         principals = {{{"from=\"10.0.0.1\""}, "alice"}, {{}, "bob"}};
       },
       {"bob", "alice"},
       fileLine + "cert-authority,principals=\"alice\",from=\"10.0.0.1\" ssh-ed25519 AAAAca ca\n",
       {}},
      {"cert-authority and principals= not copied",
       [&] {
         // The entry's own cert-authority and principals= options are dropped, and its remaining
         // options follow the generated ones.
         principals = {{{"cert-authority", "principals=\"x\"", "no-pty"}, "bob"}};
       },
       {"bob"},
       fileLine + "cert-authority,principals=\"bob\",no-pty ssh-ed25519 AAAAca ca\n",
       {}},
      {"no match",
       [&] {
         // Matching is exact, so a different case or a trailing space is no match. The whole
         // output is then empty, file keys included.
         principals = {{{}, "alice"}};
       },
       {"Alice", "alice "},
       "",
       {"Certificate principals do not match any authorized principals."}},
      {"principals file missing", [] {}, {"alice"}, fileLine, {noPrincipals}},
      {"principals file value empty", [&] { cfg.principals = ""; }, {"alice"}, fileLine, {noPrincipals}},
      {"CA keys none",
       [&] {
         // With no usable CA keys, whether through none or an empty list, only the file key is
         // printed and no warning is logged.
         cfg.ca = "none";
         principals = {{{}, "alice"}};
       },
       {"alice"},
       fileLine,
       {}},
      {"no CA keys",
       [&] {
         ca.clear();
         principals = {{{}, "alice"}};
       },
       {"alice"},
       fileLine,
       {}},
      {"certificate without principals",
       [&] {
         // A certificate that names no principal yields only the file key, without the warning.
         principals = {{{}, "alice"}};
       },
       {},
       fileLine,
       {}},
      {"first CA key has options",
       [&] {
         // When the first CA key has options, no CA line is printed at all.
         ca = {caKey("ssh-ed25519 AAAAca", "ca", {"no-pty"}), caKey("ssh-rsa AAAAca2", "ca2", {}, 1)};
         principals = {{{}, "alice"}};
       },
       {"alice"},
       fileLine,
       {}},
      {"CA key with options ends the walk",
       [&] {
         // The walk over the CA keys stops at the first key with options: the first key is
         // printed, and the third never is.
         ca = {caKey("ssh-ed25519 AAAAca", "ca"), caKey("ssh-rsa AAAAx", "x", {"no-pty"}, 1),
               caKey("ssh-rsa AAAAy", "y", {}, 2)};
         cfg.principals = "none";
       },
       {"alice"},
       fileLine + "cert-authority ssh-ed25519 AAAAca ca\n",
       {}},
  };
  // All cases share the fixture, so each case first restores the defaults before its setup changes
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = FakeConfig();
    ca = {caKey("ssh-ed25519 AAAAca", "ca")};
    principals.clear();
    log.clear();
    c.setup();
    EXPECT_EQ(run(true, c.certPrincipals), c.want);
    EXPECT_EQ(log.messages(Level::kWarn), c.warnings);
  }
}

TEST_F(OutputTest, MatchLogsAndEntryFields) {
  principals = {{{"from=\"x\"", "no-pty"}, "alice"}, {{}, "bob"}};
  Output out(cfg, log);
  out.Data().Init(input, files, ca, principals);
  const auto keys = out.ProcessKeys(true, {"bob", "alice"});
  // The debug lines give the certificate principals, then each authorized entry as its options and
  // name, then the first entry in file order that matches.
  EXPECT_THAT(log.messages(Level::kDebug), ElementsAre("Certificate principals: [bob alice]",
                                                       "Authorized principals: [{[from=\"x\" no-pty] alice} {[] bob}]",
                                                       "Certificate principal alice matches authorized principals."));
  ASSERT_EQ(keys.size(), 2u);
  // The file key passes through unchanged. The CA entry after it keeps the CA key's file info and
  // public key, with the generated options placed ahead of the principal's options.
  EXPECT_EQ(keys[0], files[0]);
  const KeyEntry& e = keys[1];
  EXPECT_THAT(e.Options, ElementsAre("cert-authority", "principals=\"alice\"", "from=\"x\"", "no-pty"));
  EXPECT_EQ(e.FileInfo, ca[0].FileInfo);
  EXPECT_TRUE(e.IsCAKey);
  EXPECT_FALSE(e.IsInputKey);
  EXPECT_EQ(e.PublicKey, ca[0].PublicKey);
}

// The localData getters return copies, so changing a result leaves the stored lists untouched.
TEST(LocalData, ListsAreNeverShared) {
  FakeConfig cfg;
  detail::localData d(cfg);
  const std::vector<KeyEntry> files = {fileKey("k1"), fileKey("k2", {}, "", 1)};
  const std::vector<KeyEntry> ca = {caKey("c1", "ca")};
  const std::vector<PrincipalEntry> principals = {{{"no-pty"}, "alice"}};
  d.Init({inputKey("i1")}, files, ca, principals);
  auto first = d.GetAllKeys(&principals[0]);
  first[0].PublicKey = "changed";
  first.push_back(fileKey("extra"));
  // With a null principal the result has four entries: the file key k1 first and, last, the CA key
  // carrying only cert-authority.
  auto again = d.GetAllKeys(nullptr);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0].PublicKey, "k1");
  EXPECT_THAT(again[3].Options, ElementsAre("cert-authority"));
  EXPECT_EQ(d.GetAuthKeys().size(), 3u);
  EXPECT_EQ(d.FileAuthKeys, files);
  EXPECT_EQ(d.AuthCAKeys, ca);
  auto ps = d.GetAuthPrincipals();
  ps[0].Name = "mallory";
  EXPECT_EQ(d.GetAuthPrincipals(), principals);
  // The principals setting is read when the getter runs, not at Init, so changing the config
  // afterwards empties the list.
  cfg.principals = "none";
  EXPECT_THAT(d.GetAuthPrincipals(), IsEmpty());
  EXPECT_TRUE(d.IsAuthPrincipalsFileNone());
}

// What the server is told about: every stored key as read, file keys, CA
// keys, input keys, even where the configuration hides them from the output.
TEST(LocalData, StoredKeysIgnoreTheConfiguration) {
  FakeConfig cfg;
  cfg.keys = "none";
  cfg.ca = "none";
  detail::localData d(cfg);
  const std::vector<KeyEntry> ca = {caKey("c1", "ca")};
  d.Init({inputKey("i1")}, {fileKey("k1"), fileKey("k2", {}, "", 1)}, ca, {});
  // Stored keys come in the order file keys, then CA keys, then input keys.
  const auto stored = d.GetStoredKeys();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].PublicKey, "k1");
  EXPECT_EQ(stored[1].PublicKey, "k2");
  EXPECT_EQ(stored[2], ca[0]);
  EXPECT_EQ(stored[3].PublicKey, "i1");
  // For output, only the input key is left, and there are no CA keys.
  EXPECT_THAT(d.GetAuthKeys(), ElementsAre(d.InputAuthKeys[0]));
  EXPECT_THAT(d.GetAuthCAKeys(nullptr), IsEmpty());
}

TEST(BuildOutput, Lines) {
  // An empty list gives no text, and so does a key whose public key is empty, even if it has
  // options.
  EXPECT_EQ(BuildOutput({}), "");
  KeyEntry noKey = fileKey("");
  noKey.Options = {"no-pty"};
  EXPECT_EQ(BuildOutput({noKey}), "");
  // Line feeds around the key and the comment are trimmed, and the skipped key in between adds no
  // blank line.
  KeyEntry feeds = fileKey("\nssh-ed25519 AAAA\n\n", {}, "\ncomment\n");
  EXPECT_EQ(BuildOutput({feeds, noKey, fileKey("ssh-rsa B", {"a", "b=\"c d\""})}),
            "ssh-ed25519 AAAA comment\na,b=\"c d\" ssh-rsa B\n");
  // Spaces are kept: one separator plus the comment's own two leading spaces gives three spaces.
  EXPECT_EQ(detail::buildAuthKeyEntry(fileKey("k", {}, "  spaced  ")), "k   spaced  ");
  // A null principal, or one with an empty name, gives no options.
  EXPECT_THAT(detail::getOptionsForPrincipal(nullptr), IsEmpty());
  const PrincipalEntry unnamed{{"no-pty"}, ""};
  EXPECT_THAT(detail::getOptionsForPrincipal(&unnamed), IsEmpty());
}

// The pieces put together are BuildOutput's text, whatever the piece size.
TEST(WriteOutput, PiecesMakeTheBuiltText) {
  KeyEntry noKey = fileKey("");
  noKey.Options = {"no-pty"};
  std::vector<KeyEntry> keys = {fileKey("\nssh-ed25519 AAAA\n\n", {}, "\ncomment\n"), noKey, fileKey("\n")};
  // Fifty more keys of growing length, from 0 to 343 B's, make the text long enough to be split at
  // every chunk size tried.
  for (int i = 0; i < 50; ++i) {
    keys.push_back(fileKey("ssh-rsa " + std::string(static_cast<size_t>(i * 7), 'B'), {"a", "b=\"c d\""}, "c"));
  }
  const std::string whole = BuildOutput(keys);
  // The sizes run from one byte up to 1 MiB, which is above the length of the whole text.
  for (const size_t chunk : {size_t{1}, size_t{10}, size_t{300}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::string joined;
    std::vector<size_t> sizes;
    ASSERT_TRUE(WriteOutput(keys, chunk, [&](std::string_view piece) {
      joined += piece;
      sizes.push_back(piece.size());
      return true;
    }));
    EXPECT_EQ(joined, whole);
    ASSERT_FALSE(sizes.empty());
    // Every piece except the last reaches the chunk size; the last piece may be shorter but is
    // never empty.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_GE(sizes[i], chunk);
    }
    EXPECT_GT(sizes.back(), 0u);
  }
  int calls = 0;
  // The writer returns false on its first call, so WriteOutput stops at once and returns false.
  EXPECT_FALSE(WriteOutput(keys, 10, [&](std::string_view) { return ++calls > 1000; }));
  EXPECT_EQ(calls, 1);
  // Entries that render to nothing never reach the writer, and the result is still true.
  EXPECT_TRUE(
      WriteOutput({noKey, fileKey("\n")}, 10, [](std::string_view) -> bool { throw std::logic_error("called"); }));
}

}  // namespace
}  // namespace korvid::output
