/*
 * Tests the per-user decision cache end to end. The lookup hash combines user, fingerprint, key
 * type and the three configuration paths. An entry is stored as text of the form
 * hash:ttl:deny:output, and saved and read back through a secure reader-writer under the state
 * directory. Freshness is judged by a clock tied to the entry file's modification time, and bad
 * names, permissions, contents and file types are checked. Fixture wires a plain reader-writer, a
 * secure wrapper over it, a fake configuration and the file clock into one Cache, with the clock
 * aimed at alice's entry.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/state_errors.h"
#include "testing/dev_state.h"
#include "util/text.h"

namespace korvid::cache {
namespace {

using namespace std::chrono_literals;
using testutil::DevState;
using testutil::TempDir;

// Returns its public fields, so a test can change one configuration path between a Save and a Get
// and watch the lookup hash change.
class FakeConfig final : public Config {
 public:
  std::string AuthorizedKeysFile() const override { return keys; }
  std::string AuthorizedPrincipalsFile() const override { return principals; }
  std::string TrustedUserCAkeys() const override { return ca; }
  std::string keys, principals, ca;
};

// Reads the current time as the entry file's modification time plus `offset`.
class FileClock final : public Clock {
 public:
  // Before the entry exists, stat fails and real time is used; afterwards the result is
  // modification time plus offset, so offset stands directly for the entry's age however long the
  // test runs. For example, offset 300s+1ns on a 300-second ttl makes the entry one nanosecond too
  // old.
  std::chrono::system_clock::time_point Now() const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::chrono::system_clock::now();
    }
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) +
           offset;
  }
  std::string path;
  std::chrono::nanoseconds offset{0};
};

// Member order matters: secure wraps plain, and cache takes secure, cfg and clock, so each must be
// declared before the member built from it.
struct Fixture {
  DevState state;
  files::fileReadWriter plain;
  files::SecureFileReadWriter secure{plain};
  FakeConfig cfg;
  FileClock clock;
  Cache cache{secure, cfg, clock};
  // Each user has exactly one entry file, under .cache/<user>/ in the state directory.
  std::string entryPath(const std::string& user) const { return state / (".cache/" + user + "/korvid.cache"); }
  // The clock follows alice's file only, so freshness tests must use user alice.
  Fixture() { clock.path = entryPath("alice"); }
};

// The first call hashes with all three configuration strings empty; the second sets all three, so
// a change to what is hashed or in what order breaks one of the fixed digests.
TEST(CacheHashTest, LookupKeyCoversUserKeyAndConfiguration) {
  FakeConfig cfg;
  files::fileReadWriter rw;
  // Built without a clock; getAuthHash touches no files.
  Cache cache(rw, cfg);
  // Reference digests from an independent SHA-256 (Python's hashlib).
  EXPECT_EQ(cache.getAuthHash("alice", "SHA256:abc:def", "ssh-ed25519"),
            "44e1eebfd7ba0379ee81e8f0f8c15b0b5e03c6be3729004854033f4589dbf480");
  cfg.keys = ".ssh/authorized_keys";
  cfg.ca = "/etc/ssh/ca.pub";
  cfg.principals = "/etc/ssh/principals/%u";
  EXPECT_EQ(cache.getAuthHash("bob", "SHA256:x", "ssh-rsa"),
            "1cb5ee3bc887141a5de816dcae0357760a3f1f6f712ad84c92a432c70dddf267");
}

TEST(CacheDataTest, BuildAndParse) {
  // Empty output is written as "none"; a ttl of 0 is written as "0".
  EXPECT_EQ(buildCacheData("h", core::AuthResult{false, ""}, 300), "h:300:0:none");
  EXPECT_EQ(buildCacheData("h", core::AuthResult{true, "a:b\n"}, 0), "h:0:1:a:b\n");
  struct Case {
    const char* data;
    const char* error;  // nullptr: parses
    int64_t ttl;
    bool deny;
    const char* output;
  };
  // Output keeps every colon after the fourth section; "none" and empty output both parse to "";
  // deny reads true for "1" but false for "true" and " 1"; ttl takes a leading plus but no spaces,
  // double signs, values beyond int64 or negatives; fewer than four sections fail.
  const Case cases[] = {
      {"h:5:1:out:with:colons\n", nullptr, 5, true, "out:with:colons\n"},
      {"h:5:0:none", nullptr, 5, false, ""},
      {"h:5:0:", nullptr, 5, false, ""},
      {"h:+7:true:x", nullptr, 7, false, "x"},
      {":0:1:", nullptr, 0, true, ""},
      {"h:5: 1:x", nullptr, 5, false, "x"},
      {"", "empty cache data", 0, false, ""},
      {"no colon at all", "invalid cache data sections count", 0, false, ""},
      {"a:b:c", "invalid cache data sections count", 0, false, ""},
      {"h:abc:0:x", "invalid ttl value: parsing \"abc\": invalid syntax", 0, false, ""},
      {"h::0:x", "invalid ttl value: parsing \"\": invalid syntax", 0, false, ""},
      {"h: 5:0:x", "invalid ttl value: parsing \" 5\": invalid syntax", 0, false, ""},
      {"h:+-5:0:x", "invalid ttl value: parsing \"+-5\": invalid syntax", 0, false, ""},
      {"h:99999999999999999999:0:x", "invalid ttl value: parsing \"99999999999999999999\": value out of range", 0,
       false, ""},
      {"h:-5:0:x", "invalid ttl value: must be non-negative", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto got = parseCacheData(c.data);
    // An error case must match its message exactly and is not checked further.
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Ttl, c.ttl);
    EXPECT_EQ(got->Result.Deny, c.deny);
    EXPECT_EQ(got->Result.Output, c.output);
  }
}

// Each result is saved with ttl 300, read back, and the raw file bytes are compared with the
// expected stored form.
TEST(CacheTest, SavedDecisionsComeBackByteForByte) {
  const core::AuthResult results[] = {
      {false, ""},
      {false, "none"},
      {false, "ssh-ed25519 AAAA one\ncert-authority,principals=\"a:b\" ssh-rsa AAAA two\n"},
      {true, ""},
      {true, "denied: but with output"},
  };
  for (const auto& r : results) {
    SCOPED_TRACE(r.Output);
    Fixture f;
    ASSERT_TRUE(f.cache.Save("alice", "SHA256:fp", "ssh-ed25519", r, 300).ok());
    auto got = f.cache.Get("alice", "SHA256:fp", "ssh-ed25519");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Deny, r.Deny);
    // Literal output "none" cannot be told apart from empty output in the stored form, so it reads
    // back as "".
    EXPECT_EQ(got->Output, r.Output == "none" ? "" : r.Output);
    const std::string stored = TempDir::Read(f.entryPath("alice"));
    EXPECT_EQ(stored, f.cache.getAuthHash("alice", "SHA256:fp", "ssh-ed25519") + ":300:" + (r.Deny ? "1" : "0") + ":" +
                          (r.Output.empty() ? "none" : r.Output));
  }
}

// A hit needs age no greater than ttl seconds: ttl 300 hits at 300s and misses at 300s+1ns, and
// ttl 0 hits only at age 0. An entry dated an hour ahead still hits, and ttl INT64_MAX with ten
// years of age still hits rather than overflowing into a miss.
TEST(CacheTest, FreshnessFromModificationTime) {
  struct Case {
    int64_t ttl;
    std::chrono::nanoseconds age;
    bool hit;
  };
  const Case cases[] = {
      {0, 0ns, true},           {0, 1ns, false},    {300, 299s, true},   {300, 300s, true},
      {300, 300s + 1ns, false}, {300, 301s, false}, {300, -3600s, true}, {INT64_MAX, 3650 * 24h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    SCOPED_TRACE(c.age.count());
    Fixture f;
    ASSERT_TRUE(f.cache.Save("alice", "fp", "kt", {false, "out"}, c.ttl).ok());
    // Set after Save so the age applies to the modification time that Save just wrote.
    f.clock.offset = c.age;
    auto got = f.cache.Get("alice", "fp", "kt");
    if (c.hit) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Output, "out");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(util::Is(got.error(), ErrCacheMiss));
    }
  }
}

TEST(CacheTest, OnlyTheSameUserKeyAndConfigurationHit) {
  Fixture f;
  ASSERT_TRUE(f.cache.Save("alice", "fp1", "ssh-ed25519", {false, "first"}, 300).ok());
  // A true miss carries ErrCacheMiss and the bare message "cache miss", which separates it from
  // the other errors.
  const auto miss = [&](const char* user, const char* fp, const char* kt) {
    auto got = f.cache.Get(user, fp, kt);
    return !got.ok() && util::Is(got.error(), ErrCacheMiss) && got.error().Message() == "cache miss";
  };
  EXPECT_TRUE(f.cache.Get("alice", "fp1", "ssh-ed25519").ok());
  EXPECT_TRUE(miss("alice", "fp2", "ssh-ed25519"));
  EXPECT_TRUE(miss("alice", "fp1", "ssh-rsa"));
  EXPECT_TRUE(miss("bob", "fp1", "ssh-ed25519"));
  // Each configuration field is changed alone and then reset to empty, so every iteration compares
  // against the configuration that was saved.
  for (std::string FakeConfig::*field : {&FakeConfig::keys, &FakeConfig::ca, &FakeConfig::principals}) {
    f.cfg.*field = "changed";
    EXPECT_TRUE(miss("alice", "fp1", "ssh-ed25519"));
    f.cfg.*field = "";
  }
  // One entry per user: the second key's save replaces the first.
  ASSERT_TRUE(f.cache.Save("alice", "fp2", "ssh-ed25519", {true, ""}, 300).ok());
  EXPECT_TRUE(miss("alice", "fp1", "ssh-ed25519"));
  auto second = f.cache.Get("alice", "fp2", "ssh-ed25519");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->Deny);
}

TEST(CacheTest, CreatesPrivateDirectoriesAndFile) {
  Fixture f;
  // With umask 0, the modes seen come only from what the cache code asks for; the umask is
  // restored before any assertion can return early.
  const mode_t old = ::umask(0);
  const auto st = f.cache.Save("alice", "fp", "kt", {}, 60);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  for (const std::string d : {"", "/.cache", "/.cache/alice"}) {
    struct stat s {};
    ASSERT_EQ(::stat((f.state.stateDir() + d).c_str(), &s), 0) << d;
    EXPECT_EQ(s.st_mode & 0777, 0700u) << d;
  }
  struct stat s {};
  ASSERT_EQ(::stat(f.entryPath("alice").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(f.state / ".cache/alice")) {
    EXPECT_EQ(e.path().filename(), "korvid.cache");  // no temporary left behind
  }
}

// A damaged or unreadable entry must surface as its own error and never as ErrCacheMiss, so a
// caller does not treat it as a plain miss.
TEST(CacheTest, BadEntriesAreErrorsNotMisses) {
  Fixture f;
  ASSERT_TRUE(f.cache.Save("alice", "fp", "kt", {false, "x"}, 60).ok());
  // Group and other read bits make the secure reader refuse the file.
  ASSERT_EQ(::chmod(f.entryPath("alice").c_str(), 0644), 0);
  auto wide = f.cache.Get("alice", "fp", "kt");
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().Message(), "excessive permissions");
  EXPECT_TRUE(util::Is(wide.error(), files::ErrExcessivePerms));

  const std::pair<const char*, const char*> malformed[] = {
      {"", "empty cache data"},
      {"abc", "invalid cache data sections count"},
      {"a:1:0", "invalid cache data sections count"},
      {"a:x:0:none", "invalid ttl value: parsing \"x\": invalid syntax"},
      {"a:-5:0:none", "invalid ttl value: must be non-negative"},
  };
  for (const auto& [content, want] : malformed) {
    // The mode is reset to 0600 each time so that only the content, not the permission check, is
    // under test.
    f.state.root().Write("_bin/.cache/alice/korvid.cache", content);
    ::chmod(f.entryPath("alice").c_str(), 0600);
    auto got = f.cache.Get("alice", "fp", "kt");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_FALSE(util::Is(got.error(), ErrCacheMiss));
  }

  // A FIFO or a huge file in place of the entry: an error at once.
  std::filesystem::remove(f.entryPath("alice"));
  ASSERT_EQ(::mkfifo(f.entryPath("alice").c_str(), 0600), 0);
  auto fifo = f.cache.Get("alice", "fp", "kt");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Message(), "read ../_bin/.cache/alice/korvid.cache: not a regular file");
  std::filesystem::remove(f.entryPath("alice"));
  f.state.root().Write("_bin/.cache/alice/korvid.cache", "");
  ASSERT_EQ(::chmod(f.entryPath("alice").c_str(), 0600), 0);
  // The file grows to 1 << 30 = 1073741824 bytes; the read refuses it with the text of EFBIG.
  ASSERT_EQ(::truncate(f.entryPath("alice").c_str(), 1 << 30), 0);
  auto huge = f.cache.Get("alice", "fp", "kt");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "read ../_bin/.cache/alice/korvid.cache: File too large");

  // A status failure other than a missing file is given back.
  f.state.root().Write("_bin/.cache/carol", "not a directory");
  auto notDir = f.cache.Get("carol", "fp", "kt");
  ASSERT_FALSE(notDir.ok());
  EXPECT_FALSE(util::Is(notDir.error(), ErrCacheMiss));
  EXPECT_EQ(notDir.error().Errno(), ENOTDIR);
  const auto save = f.cache.Save("carol", "fp", "kt", {}, 60);
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error().Errno(), ENOTDIR);
}

// Names that are empty, dot-only, contain a slash or contain NUL are refused before any file
// access. Save returns an error, Get returns a miss wrapping the same message, and the state
// directory is never created.
TEST(CacheTest, UnusableUserNamesNeverReachTheFileSystem) {
  // The length argument keeps the embedded NUL; a bare literal would end at it.
  const std::string names[] = {"", ".", "..", "../x", "a/b", "/", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Fixture f;
    const auto save = f.cache.Save(name, "fp", "kt", {false, "x"}, 60);
    ASSERT_FALSE(save.ok());
    EXPECT_EQ(save.error().Message(), "invalid user name for the cache: " + util::Quote(name));
    auto get = f.cache.Get(name, "fp", "kt");
    ASSERT_FALSE(get.ok());
    EXPECT_TRUE(util::Is(get.error(), ErrCacheMiss));
    EXPECT_EQ(get.error().Message(), "cache miss: invalid user name for the cache: " + util::Quote(name));
    EXPECT_FALSE(std::filesystem::exists(f.state.stateDir()));
  }
  // Dots inside a name are fine.
  Fixture f;
  EXPECT_TRUE(f.cache.Save("first.last", "fp", "kt", {}, 60).ok());
  EXPECT_TRUE(std::filesystem::exists(f.entryPath("first.last")));
}

}  // namespace
}  // namespace korvid::cache
