/*
 * Tests Storage, which keeps an OAuth grant in one file under the state directory, sealed with a
 * key derived from the agent ID. JSON helpers turn a Secret into text and back, and decodeSecret
 * accepts either the sealed form or a plain JSON grant and reports which one it found. Storage
 * reads and writes through a chain of locking and permission-checking reader-writers. A guard from
 * TryLock lets one process at a time read, rewrite or remove the grant. Read, Save and TryLock all
 * fail when the agent ID cannot be fetched.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/state_errors.h"
#include "testing/dev_state.h"
#include "testing/proc.h"

namespace korvid::storage {
namespace {

using testutil::DevState;
using testutil::TempDir;

constexpr std::string_view kAgent = "0f0e0d0c-0b0a-4908-8706-050403020100";

class FakeAgent final : public AgentIDProvider {
 public:
  // Counts every call and, when a failure is set, returns it instead of the ID.
  util::Result<std::string> GetAgentId() override {
    ++calls;
    if (failure) {
      return *failure;
    }
    return id;
  }
  std::string id{kAgent};
  std::optional<util::Error> failure;
  int calls = 0;
};

core::Secret sampleSecret() {
  // The access token holds <, &, > and quotes so that JSON escaping is exercised.
  return core::Secret{"access-<&>-\"token\"", "refresh-token", 3600, 1'900'000'000, 1'950'000'000};
}

// A store over the real reader-writers in a temporary state directory.
struct Fixture {
  DevState state;
  files::fileReadWriter plain;
  // Each layer wraps the one before it: permission checks over plain file access, then locking
  // over those.
  files::SecureFileReadWriter secure{plain};
  files::LockedFileReadWriter locked{secure};
  FakeAgent agent;
  Storage store{locked, agent};
  std::string secretPath() const { return state / ".korvidhelper_secret"; }
};

TEST(SecretJsonTest, CompactMembersInOrder) {
  const SecretBuffer json = secretJson(sampleSecret());
  EXPECT_EQ(json.view(),
            "{\"access_token\":\"access-\\u003c\\u0026\\u003e-\\\"token\\\"\",\"refresh_token\":\"refresh-token\","
            "\"expires_in\":3600,\"expires\":1900000000,\"refresh_until\":1950000000}");
  auto back = parseSecretJson(json.view());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sampleSecret());
}

TEST(SecretJsonTest, PlainFormReading) {
  const core::Secret full{"a", "r", 1, 2, 3};
  struct Case {
    const char* json;
    std::optional<core::Secret> want;  // nullopt: an error
  };
  // Member names match regardless of case, and unknown members are skipped. Missing or null
  // members read as zero values, and an exact-case name wins over a case-folded one whatever their
  // order. Wrong types, fractions, integers too large, non-objects, trailing text and empty input
  // all fail.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"expires":2,"refresh_until":3})", full},
      {R"({"ACCESS_TOKEN":"a","Refresh_Token":"r","EXPIRES_IN":1,"EXPIRES":2,"REFRESH_UNTIL":3})", full},
      {R"({"access_token":"a","extra":[1,2],"refresh_token":"r","expires_in":1,"expires":2,"refresh_until":3})", full},
      {R"({"access_token":"a"})", core::Secret{"a", "", 0, 0, 0}},
      {R"({"access_token":null,"expires":-5})", core::Secret{"", "", 0, -5, 0}},
      {R"({"ACCESS_TOKEN":"folded","access_token":"exact"})", core::Secret{"exact", "", 0, 0, 0}},
      {R"({"access_token":5})", std::nullopt},
      {R"({"expires":"5"})", std::nullopt},
      {R"({"expires":1.5})", std::nullopt},
      {R"({"expires":18446744073709551615})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"access_token":"a"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parseSecretJson(c.json);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
}

TEST(DecodeSecretTest, EncryptedPlainAndNeither) {
  auto content = encodeSecret(sampleSecret(), kAgent);
  ASSERT_TRUE(content.ok());
  // Sealed content is tried first; IsPlain tells whether the plain JSON form was used instead.
  auto enc = decodeSecret(*content, kAgent);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->Secret, sampleSecret());
  EXPECT_FALSE(enc->IsPlain);

  auto plain = decodeSecret(R"({"access_token":"a","refresh_token":"r"})", kAgent);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->IsPlain);
  EXPECT_EQ(plain->Secret.AccessToken, "a");

  // Another host's ID: not decryptable, and Base64 is not JSON.
  auto foreign = decodeSecret(*content, "another-agent");
  ASSERT_FALSE(foreign.ok());
  // Content that neither decrypts nor parses reports the JSON error with only a byte offset.
  EXPECT_EQ(foreign.error().Message().rfind(
                "invalid secret format (not encrypted or valid JSON): malformed JSON at byte ", 0),
            0u)
      << foreign.error().Message();
  // A damaged plain grant's error never quotes its text: it would carry
  // pieces of the tokens into the log.
  auto damaged = decodeSecret(R"({"access_token":"at-0123456789abcdef)", kAgent);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().Message().find("0123456789abcdef"), std::string::npos) << damaged.error().Message();

  // Decrypts, but is not JSON.
  auto notJson = EncryptToken("not json", kAgent);
  auto parsed = decodeSecret(*notJson, kAgent);
  ASSERT_FALSE(parsed.ok());
  // Once decryption succeeds, a parse failure is reported under its own prefix rather than as the
  // general format error.
  EXPECT_EQ(parsed.error().Message().rfind("parse decrypted token: ", 0), 0u);

  // Valid JSON of the wrong types is neither form.
  auto wrongTypes = decodeSecret(R"({"access_token":1})", kAgent);
  ASSERT_FALSE(wrongTypes.ok());
  EXPECT_EQ(wrongTypes.error().Message(),
            "invalid secret format (not encrypted or valid JSON): member \"access_token\" is a number, not a string");
}

TEST(StorageTest, SaveWritesEncryptedPrivateFileThatReadsBack) {
  Fixture f;
  f.state.MakeStateDir();
  ASSERT_TRUE(f.store.Save(sampleSecret()).ok());
  const std::string text = TempDir::Read(f.secretPath());
  // The file holds only Base64 characters and no token text, and its mode is 0600.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(text.find("refresh-token"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f.secretPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = f.store.ReadWithFormat();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Secret, sampleSecret());
  EXPECT_FALSE(got->IsPlain);
  auto plainRead = f.store.Read();
  ASSERT_TRUE(plainRead.ok());
  EXPECT_EQ(*plainRead, sampleSecret());
}

TEST(StorageTest, ReadFailures) {
  Fixture f;
  f.state.MakeStateDir();
  // No grant: not-found, unwrapped, and no agent ID asked for.
  auto missing = f.store.ReadWithFormat();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::Is(missing.error(), util::ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "stat ../_bin/.korvidhelper_secret: No such file or directory");
  EXPECT_EQ(f.agent.calls, 0);

  ASSERT_TRUE(f.store.Save(sampleSecret()).ok());
  // With a group-readable file, reading refuses the grant and wraps ErrExcessivePerms.
  ASSERT_EQ(::chmod(f.secretPath().c_str(), 0640), 0);
  auto wide = f.store.ReadWithFormat();
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().Message(),
            "the OAuth grant is not trusted due to excessive permissions. Authenticate to get a new grant: "
            "excessive permissions");
  EXPECT_TRUE(util::Is(wide.error(), files::ErrExcessivePerms));
  // Under the lock there is no permission test.
  auto guard = f.store.TryLock();
  ASSERT_TRUE(guard.ok());
  // ReadSecretLocked skips that check, so the 0640 file still reads.
  auto locked = (*guard)->ReadSecretLocked();
  ASSERT_TRUE(locked.ok());
  EXPECT_EQ(locked->Secret, sampleSecret());
  ASSERT_TRUE((*guard)->Unlock().ok());
  ASSERT_EQ(::chmod(f.secretPath().c_str(), 0600), 0);

  // A failing agent ID stops Read, Save and TryLock alike, each with the same message.
  f.agent.failure = util::Error("no id");
  auto noAgent = f.store.ReadWithFormat();
  ASSERT_FALSE(noAgent.ok());
  EXPECT_EQ(noAgent.error().Message(), "get agent ID: no id");
  auto noSave = f.store.Save(sampleSecret());
  ASSERT_FALSE(noSave.ok());
  EXPECT_EQ(noSave.error().Message(), "get agent ID: no id");
  auto noLock = f.store.TryLock();
  ASSERT_FALSE(noLock.ok());
  EXPECT_EQ(noLock.error().Message(), "get agent ID: no id");
  f.agent.failure.reset();

  // Damaged files: each a format error, never a crash.
  auto good = TempDir::Read(f.secretPath());
  // Truncated Base64, non-Base64 text, empty text and JSON with a wrong type each yield the format
  // error.
  const std::string damaged[] = {good.substr(0, good.size() / 2), good.substr(0, 8), "####", "",
                                 "{\"access_token\":[]}"};
  for (const auto& d : damaged) {
    f.state.root().Write("_bin/.korvidhelper_secret", d);
    auto got = f.store.ReadWithFormat();
    ASSERT_FALSE(got.ok()) << d;
    EXPECT_EQ(got.error().Message().rfind("invalid secret format (not encrypted or valid JSON): ", 0), 0u)
        << got.error().Message();
  }
  // An old installation's plain grant is read and reported.
  f.state.root().Write("_bin/.korvidhelper_secret", R"({"access_token":"old","refresh_token":"r","expires":9})");
  auto old = f.store.ReadWithFormat();
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->IsPlain);
  EXPECT_EQ(old->Secret.Expires, 9);
}

TEST(StorageTest, SaveNeedsTheStateDirectory) {
  Fixture f;
  // Save does not create the state directory; it fails with not-exist and leaves no directory
  // behind.
  const auto st = f.store.Save(sampleSecret());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(util::Is(st.error(), util::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(f.state.stateDir()));
}

TEST(StorageTest, GuardRewritesRemovesAndExcludesOtherProcesses) {
  Fixture f;
  f.state.MakeStateDir();
  ASSERT_TRUE(f.store.Save(sampleSecret()).ok());
  const std::string before = TempDir::Read(f.secretPath());
  auto guard = f.store.TryLock();
  ASSERT_TRUE(guard.ok()) << guard.error().Message();

  // Another process: busy, unwrapped, after it made sure of the agent ID.
  const pid_t child = testutil::ForkChild([&] {
    auto other = f.store.TryLock();
    if (other.ok() || f.agent.calls == 0) {
      return 2;
    }
    return other.error().Message() == "lock busy" && util::Is(other.error(), files::ErrBusy) ? 0 : 3;
  });
  EXPECT_EQ(testutil::WaitChild(child), 0);

  core::Secret next = sampleSecret();
  next.AccessToken = "rotated";
  // The rewrite changes the file text, and both the guard and readers without the lock see the new
  // token.
  ASSERT_TRUE((*guard)->WriteSecretLocked(next).ok());
  EXPECT_NE(TempDir::Read(f.secretPath()), before);
  auto got = (*guard)->ReadSecretLocked();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Secret, next);
  EXPECT_FALSE(got->IsPlain);
  // Readers without the lock see the new grant.
  EXPECT_EQ(f.store.Read()->AccessToken, "rotated");

  // After removal the guard stays usable, and its next locked read reports not-exist.
  ASSERT_TRUE((*guard)->RemoveLocked().ok());
  auto gone = (*guard)->ReadSecretLocked();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(util::Is(gone.error(), util::ErrNotExist));
  ASSERT_TRUE((*guard)->Unlock().ok());
  // Unlock leaves the lock file in place, and a new TryLock still succeeds.
  EXPECT_TRUE(std::filesystem::exists(f.secretPath() + ".lock"));
  EXPECT_TRUE(f.store.TryLock().ok());
}

}  // namespace
}  // namespace korvid::storage
