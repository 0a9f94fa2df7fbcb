/*
 * Checks OAuth's token handling against scripted fakes: FakeStore plays the secret file and its
 * lock as several processes see it, FakeSource plays the server's OAuth endpoints, and a fixed
 * clock with a recording sleep replaces real time. Each test sets fields on the fakes, builds an
 * OAuth through OAuthTest::oauth() and calls one operation. It then checks the result and the
 * trail the fakes kept: lock attempts, unlocks, writes, removals, refresh and revoke requests, and
 * log lines. Parameterised suites cover the decision from the unlocked read, refresh under the
 * lock, rotation of a grant stored in plain form, and enrolment, and a last test repeats these
 * paths through the adapter templates.
 */
#include "api/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "files/state_errors.h"
#include "http/companion.h"
#include "http/context.h"
#include "testing/fake_logger.h"

namespace korvid::api {
namespace {

using log::Level;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::RecordingLogger;

// One log line, printable in failure messages.
struct Line {
  Level level;
  std::string message;
  // Defaulted equality compares level and message, so ElementsAre and EXPECT_EQ can match whole
  // log lines; the stream operator makes gtest print a mismatch as "LEVEL: message".
  bool operator==(const Line&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << log::LevelName(l.level) << ": " << l.message;
  }
};

// Copies only the level and message of each recorded entry, in recording order, so a test can
// compare the whole log against a vector of expected Lines with ==.
std::vector<Line> lines(const RecordingLogger& log) {
  std::vector<Line> out;
  for (const auto& e : log.entries()) {
    out.push_back({e.level, e.message});
  }
  return out;
}

// Failures as the collaborators report them.
// (References and functions: the sentinels live in other translation units,
// so copies made during static initialisation could see them unset.)
const util::Error& kBusy = files::ErrBusy;
// Bound by reference for the same reason as the busy sentinel above; tests wrap it and expect
// util::Is to still find it under the wrapper.
const util::Error& kDeadline = http::ErrDeadlineExceeded;
// A transport failure wrapped with a connect message; the rotation cases use it to make both
// refresh and revoke fail as if the server could not be reached.
util::Error netDown() { return util::Error::Wrapped("connect: connection refused", http::ErrTransport); }

// Expected server errors come from the same processErrorResponse the code under test uses, so
// expected messages cannot drift from real ones.
util::Error responseError(int status) { return processErrorResponse(status); }
// Only the message text, used to build exact expected error and log strings such as the one for
// status 400.
std::string text(int status) { return processErrorResponse(status).Message(); }
// What both fake read paths return when the file holds no grant; the state cases expect it to
// surface as "not authenticated".
util::Error notFound() { return util::Error::FromErrno(ENOENT, "open", "/state/.korvidhelper_secret"); }

// Plain public fields so a test can change a value between calls; the defaults give a one-second
// grace, 100 ms between lock attempts and two attempts.
struct FakeConfig final : OAuthConfig {
  int64_t grace = 1;
  int64_t intervalMs = 100;
  int64_t maxAttempts = 2;
  int64_t AccessTokenExpirationGracePeriodSeconds() const override { return grace; }
  int64_t RetryPolicyIntervalMilliseconds() const override { return intervalMs; }
  int64_t RetryPolicyMaxAttempts() const override { return maxAttempts; }
};

// The secret file as several processes see it. Hooks let a test play the
// other processes: what the file looks like by the time this one holds the
// lock, a lock that is busy, reads that fail.
class FakeStore final : public Storage {
 public:
  // The grant as it currently sits on disk, with its plain-form flag; nullopt means no file, and
  // every read then gets the ENOENT error.
  std::optional<StoredSecret> file;
  std::optional<util::Error> readError;          // unlocked read
  std::deque<util::Error> lockErrors;            // one per TryLock, then success
  bool alwaysBusy = false;                       // every TryLock finds it held
  std::deque<util::Error> lockedReadErrors;      // one per locked read, then the file
  std::optional<util::Error> lockedReadForever;  // every locked read fails
  // When set, a locked write is still recorded in writes but the file keeps its old contents.
  std::optional<util::Error> writeError;
  // When set, the removal is counted but the file stays in place.
  std::optional<util::Error> removeError;
  // The lock is released before this error is returned, so a failed unlock still leaves the store
  // unheld.
  std::optional<util::Error> unlockError;
  // When set, Save records the secret and then fails without touching the file.
  std::optional<util::Error> saveError;
  std::function<void()> onLock;  // runs when the lock is granted

  // Counts every TryLock call, busy and failed ones included, so a test can assert how many
  // attempts were made.
  int tryLocks = 0;
  int unlocks = 0;
  // True from a granted TryLock until Unlock; TryLock expects it false and every guard method
  // expects it true, which catches a double lock or use of a released guard.
  bool held = false;
  // Every locked write in call order, failed ones included.
  std::vector<core::Secret> writes;
  int removes = 0;
  // Every unlocked Save in call order, failed ones included; enrolment tests inspect this rather
  // than writes.
  std::vector<core::Secret> saves;

  // readError takes precedence over the file, so a case can make the first read fail while a grant
  // is present; on success the stored flag is returned as is, which is how a plain grant reaches
  // the code under test.
  util::Result<StoredSecret> ReadWithFormat() override {
    if (readError) {
      return *readError;
    }
    if (!file) {
      return notFound();
    }
    return *file;
  }
  // Unlocked store; on success it always leaves the file in encrypted form (flag false).
  util::Status Save(const core::Secret& s) override {
    saves.push_back(s);
    if (saveError) {
      return *saveError;
    }
    file = StoredSecret{s, false};
    return util::Ok();
  }
  // Defined after Guard because it constructs one.
  util::Result<std::unique_ptr<LockGuard>> TryLock() override;

 private:
  class Guard;
};

// The guard handed out by a granted TryLock; it works on the owning store through a reference, so
// every change it makes is what later reads and assertions see.
class FakeStore::Guard final : public LockGuard {
 public:
  explicit Guard(FakeStore& s) : s_(s) {}
  // Order of outcomes: a permanent error first, then one queued error per call, then the file. For
  // example, two queued errors with two lock attempts make both locked reads fail, and the second
  // error is the one left to report.
  util::Result<StoredSecret> ReadSecretLocked() override {
    EXPECT_TRUE(s_.held);
    if (s_.lockedReadForever) {
      return *s_.lockedReadForever;
    }
    if (!s_.lockedReadErrors.empty()) {
      util::Error e = s_.lockedReadErrors.front();
      s_.lockedReadErrors.pop_front();
      return e;
    }
    if (!s_.file) {
      return notFound();
    }
    return *s_.file;
  }
  // Records the attempt before checking writeError, so a failing write still counts in writes;
  // success stores the grant encrypted.
  util::Status WriteSecretLocked(const core::Secret& secret) override {
    EXPECT_TRUE(s_.held);
    s_.writes.push_back(secret);
    if (s_.writeError) {
      return *s_.writeError;
    }
    s_.file = StoredSecret{secret, false};
    return util::Ok();
  }
  // Success deletes the file, which later reads then see as ENOENT.
  util::Status RemoveLocked() override {
    EXPECT_TRUE(s_.held);
    ++s_.removes;
    if (s_.removeError) {
      return *s_.removeError;
    }
    s_.file.reset();
    return util::Ok();
  }
  // held is cleared before unlockError is checked, so a failed unlock is counted and still
  // releases the lock, letting tests assert the lock was not left held.
  util::Status Unlock() override {
    EXPECT_TRUE(s_.held);
    s_.held = false;
    ++s_.unlocks;
    if (s_.unlockError) {
      return *s_.unlockError;
    }
    return util::Ok();
  }

 private:
  FakeStore& s_;
};

// Order of outcomes: count the attempt, then always-busy, then one queued error per attempt, then
// grant. With alwaysBusy set the queued lockErrors are never consumed.
util::Result<std::unique_ptr<LockGuard>> FakeStore::TryLock() {
  ++tryLocks;
  EXPECT_FALSE(held) << "lock taken twice";
  if (alwaysBusy) {
    return kBusy;
  }
  if (!lockErrors.empty()) {
    util::Error e = lockErrors.front();
    lockErrors.pop_front();
    return e;
  }
  held = true;
  // Runs after held is set and before the guard is returned, so a test can change the file between
  // this process's unlocked read and its locked read, as another process writing meanwhile would.
  if (onLock) {
    onLock();
  }
  // The Guard pointer is converted to the base type explicitly so it fits the Result's value type.
  return std::unique_ptr<LockGuard>(std::make_unique<Guard>(*this));
}

// The server's OAuth endpoints, answering from a script.
class FakeSource final : public TokenSource {
 public:
  // One answer is consumed per Refresh in order; an empty queue fails the test, so each case
  // scripts exactly the refresh requests it allows.
  std::deque<util::Result<OAuthResponse>> refreshAnswers;
  std::optional<util::Error> revokeError;
  // Default-constructed answers are successes with empty fields; tests replace them with answer()
  // results or errors.
  util::Result<OAuthResponse> userAnswer = OAuthResponse{};
  util::Result<OAuthResponse> deviceAnswer = OAuthResponse{};
  util::Result<AuthDeviceResponse> codeAnswer = AuthDeviceResponse{};

  std::vector<std::string> refreshTokens;
  // Addresses from both Refresh and Revoke, so tests can check by pointer identity that the
  // caller's own context, not a copy or a fresh one, reached each request.
  std::vector<const http::Context*> contexts;
  std::vector<std::string> revoked;
  std::vector<std::pair<std::string, std::string>> users;
  std::vector<AuthDeviceCode> deviceCodes;

  // Records the code and returns the same scripted answer on every call.
  util::Result<OAuthResponse> AuthenticateDevice(const AuthDeviceCode& code) override {
    deviceCodes.push_back(code);
    return deviceAnswer;
  }
  util::Result<OAuthResponse> AuthenticateUser(std::string_view u, std::string_view p) override {
    users.emplace_back(u, p);
    return userAnswer;
  }
  util::Result<OAuthResponse> Refresh(const http::Context& ctx, std::string_view token) override {
    refreshTokens.emplace_back(token);
    contexts.push_back(&ctx);
    if (refreshAnswers.empty()) {
      ADD_FAILURE() << "unexpected refresh";
      return util::Error("unexpected refresh");
    }
    auto a = refreshAnswers.front();
    refreshAnswers.pop_front();
    return a;
  }
  // Not recorded; the test only checks that the answer comes back unchanged.
  util::Result<AuthDeviceResponse> RetrieveDeviceAuthCode() override { return codeAnswer; }
  util::Status Revoke(const http::Context& ctx, std::string_view token) override {
    revoked.emplace_back(token);
    contexts.push_back(&ctx);
    if (revokeError) {
      return *revokeError;
    }
    return util::Ok();
  }
};

// A fixed "now" in whole seconds; each test may add a fraction.
constexpr int64_t kNow = 1'797'422'400;

// A stored grant with the fixed refresh token "refresh-old" and a 3600 s lifetime; Expires and
// RefreshUntil are whole seconds in the same scale as kNow.
core::Secret grant(std::string access, int64_t expires, int64_t refreshUntil) {
  return core::Secret{.AccessToken = std::move(access),
                      .RefreshToken = "refresh-old",
                      .ExpiresIn = 3600,
                      .Expires = expires,
                      .RefreshUntil = refreshUntil};
}

// A server answer valid for two hours after kNow (Expires kNow + 7200) with a refresh window of
// one day (kNow + 86400).
OAuthResponse answer(std::string access, std::string refresh = "refresh-new") {
  OAuthResponse r;
  r.AccessToken = std::move(access);
  r.RefreshToken = std::move(refresh);
  r.ExpiresIn = 7200;
  r.Expires = kNow + 7200;
  r.TokenType = "Bearer";
  r.Scope = "ssh:authorize";
  r.RefreshUntil = kNow + 86400;
  return r;
}

// Shared fixture: one store, source, logger, config and context, and a clock whose reading each
// test can shift by a fraction of a second.
class OAuthTest : public ::testing::Test {
 protected:
  // Builds a new OAuth over the same fakes on each call, so two calls act like two runs sharing
  // one file. Now returns kNow plus fraction; Sleep records the pause instead of waiting, so lock
  // waits cost no time and their lengths can be checked.
  OAuth oauth() {
    return OAuth(store, source, log, cfg,
                 OAuthClock{
                     .Now = [this] { return std::chrono::system_clock::time_point(seconds(kNow) + fraction); },
                     .Sleep = [this](nanoseconds d) { pauses.push_back(d); },
                 });
  }

  // Every token the fakes ever held; none may reach a log line.
  void expectNoTokensLogged() const {
    // Matches by prefix, so any token made by grant() or answer() is caught, as is the enrolment
    // password.
    for (const auto& e : log.entries()) {
      for (const char* token : {"access-", "refresh-", "secret-pw"}) {
        EXPECT_EQ(e.message.find(token), std::string::npos) << e.message;
      }
    }
  }

  FakeStore store;
  FakeSource source;
  RecordingLogger log;
  FakeConfig cfg;
  std::vector<nanoseconds> pauses;  // between lock attempts
  // Sub-second offset added to kNow by the clock; for example 1 ns moves the reading just past a
  // whole-second boundary.
  nanoseconds fraction{0};
  // One context object whose address the fakes record and the tests compare.
  const http::Context ctx = http::Context::Background();
};

// ---------------------------------------------------------------------------
// The states of the stored grant as the first, unlocked read finds them.

struct StateCase {
  // Test name shown by gtest in place of the default parameter index.
  std::string name{};
  std::optional<StoredSecret> file{};
  std::optional<util::Error> readError{};
  // How far past kNow the clock reads in this case.
  nanoseconds fraction{0};
  // Grace period in seconds handed to FakeConfig.
  int64_t grace = 1;
  // expectations
  std::string token{};     // empty: an error is expected
  std::string error{};     // exact message when an error is expected
  bool refreshed = false;  // one refresh request, written back encrypted
};

// Lets gtest print a failing case by its name instead of dumping the struct bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class GrantStateTest : public OAuthTest, public ::testing::WithParamInterface<StateCase> {};

// Loads the case into the fixture, makes one GetAccessToken call, then checks the token or exact
// error and whether a refresh happened.
TEST_P(GrantStateTest, DecidesFromTheStoredGrant) {
  const StateCase& c = GetParam();
  store.file = c.file;
  store.readError = c.readError;
  fraction = c.fraction;
  cfg.grace = c.grace;
  // Only cases that expect a refresh script an answer; any other refresh request fails through
  // FakeSource's unexpected-refresh check.
  if (c.refreshed) {
    source.refreshAnswers.push_back(answer("access-new"));
  }

  auto got = oauth().GetAccessToken(ctx);

  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.token);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  if (c.refreshed) {
    EXPECT_THAT(source.refreshTokens, ElementsAre("refresh-old"));
    // Exactly one locked write, carrying the new access token.
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.writes[0].AccessToken, "access-new");
    // One lock attempt and one unlock: the locked re-check found the grant still needing refresh
    // on the first try.
    EXPECT_EQ(store.tryLocks, 1);
    EXPECT_EQ(store.unlocks, 1);
  } else {
    // Nothing but the unlocked read: no lock, no request, no write.
    EXPECT_THAT(source.refreshTokens, IsEmpty());
    // Zero lock attempts shows the outcome was decided from the unlocked read alone, including the
    // plain-form empty grant, which is not rotated.
    EXPECT_EQ(store.tryLocks, 0);
    EXPECT_THAT(store.writes, IsEmpty());
  }
  // Neither a fresh grant nor a refresh ever revokes.
  EXPECT_THAT(source.revoked, IsEmpty());
  expectNoTokensLogged();
}

// The second StoredSecret member is the plain-form flag (read as IsPlain below); encrypted sets it
// false and plain sets it true.
StoredSecret encrypted(core::Secret s) { return StoredSecret{std::move(s), false}; }
StoredSecret plain(core::Secret s) { return StoredSecret{std::move(s), true}; }
// Extremes used to check that time arithmetic with the grace period does not overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const nanoseconds kHalf = milliseconds(500);

// With grace 1 a grant whose Expires is kNow + 1 is fresh at exactly kNow but is refreshed at kNow
// + 1 ns or kNow + 0.5 s; with grace 0 it is fresh at kNow + 0.5 s. The refresh window behaves the
// same way: RefreshUntil kNow + 1 still refreshes at kNow but is "not authenticated" 1 ns later.
// Expires 0 counts as expired, and a grace of -5 with kMax times or a grace of kMax with kMin
// times must not overflow.
INSTANTIATE_TEST_SUITE_P(
    States, GrantStateTest,
    ::testing::Values(
        StateCase{.name = "Absent", .file = std::nullopt, .error = "not authenticated"},
        StateCase{.name = "UnreadableExcessivePermissions",
                  .readError = util::Wrap(util::Error("excessive permissions"),
                                          "the OAuth grant is not trusted due to excessive permissions. "
                                          "Authenticate to get a new grant"),
                  .error = "failed to read auth data: the OAuth grant is not trusted due to excessive "
                           "permissions. Authenticate to get a new grant: excessive permissions"},
        StateCase{.name = "UnreadableNotJson",
                  .file = std::nullopt,
                  .readError = util::Error("invalid secret format (not encrypted or valid JSON): bad"),
                  .error = "failed to read auth data: invalid secret format (not encrypted or valid JSON): bad"},
        StateCase{.name = "EmptyEncrypted",
                  .file = encrypted(grant("", kNow + 3600, kNow + 7200)),
                  .error = "not authenticated"},
        StateCase{.name = "EmptyPlainIsNotRotated",
                  .file = plain(grant("", kNow + 3600, kNow + 7200)),
                  .error = "not authenticated"},
        StateCase{
            .name = "Fresh", .file = encrypted(grant("access-old", kNow + 3600, kNow + 7200)), .token = "access-old"},
        StateCase{.name = "FreshUntilExactlyExpiresMinusGrace",
                  .file = encrypted(grant("access-old", kNow + 1, kNow + 7200)),
                  .token = "access-old"},
        StateCase{.name = "OneNanosecondPastExpiresMinusGrace",
                  .file = encrypted(grant("access-old", kNow + 1, kNow + 7200)),
                  .fraction = nanoseconds(1),
                  .token = "access-new",
                  .refreshed = true},
        StateCase{.name = "HalfASecondAheadIsWithinGrace",
                  .file = encrypted(grant("access-old", kNow + 1, kNow + 7200)),
                  .fraction = kHalf,
                  .token = "access-new",
                  .refreshed = true},
        StateCase{.name = "ZeroGraceHalfASecondAheadIsFresh",
                  .file = encrypted(grant("access-old", kNow + 1, kNow + 7200)),
                  .fraction = kHalf,
                  .grace = 0,
                  .token = "access-old"},
        StateCase{.name = "LargerGrace",
                  .file = encrypted(grant("access-old", kNow + 30, kNow + 7200)),
                  .grace = 60,
                  .token = "access-new",
                  .refreshed = true},
        StateCase{.name = "ExpiresZeroIsExpired",
                  .file = encrypted(grant("access-old", 0, kNow + 7200)),
                  .token = "access-new",
                  .refreshed = true},
        StateCase{.name = "RefreshWindowLastInstant",
                  .file = encrypted(grant("access-old", kNow - 100, kNow + 1)),
                  .token = "access-new",
                  .refreshed = true},
        StateCase{.name = "Lapsed",
                  .file = encrypted(grant("access-old", kNow - 100, kNow + 1)),
                  .fraction = nanoseconds(1),
                  .error = "not authenticated"},
        StateCase{.name = "LapsedWithZeroRefreshUntil",
                  .file = encrypted(grant("access-old", kNow - 100, 0)),
                  .error = "not authenticated"},
        StateCase{.name = "FarFutureExpiryDoesNotOverflow",
                  .file = encrypted(grant("access-old", kMax, kMax)),
                  .grace = -5,
                  .token = "access-old"},
        StateCase{.name = "FarPastTimesDoNotOverflow",
                  .file = encrypted(grant("access-old", kMin, kMin)),
                  .grace = kMax,
                  .error = "not authenticated"}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Refresh under the lock: check, lock, check again.

TEST_F(OAuthTest, RefreshCopiesTheAnswerAndWritesItUnderTheLock) {
  // Expired ten seconds ago with an hour of refresh window left, so a refresh is required.
  store.file = encrypted(grant("access-old", kNow - 10, kNow + 3600));
  OAuthResponse a = answer("access-new", "");  // no refresh token in the answer
  source.refreshAnswers.push_back(a);

  auto got = oauth().GetAccessToken(ctx);

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "access-new");
  // The written secret is built from the answer's fields; an empty refresh token in the answer is
  // written empty rather than keeping refresh-old.
  const core::Secret want{.AccessToken = "access-new",
                          .RefreshToken = "",
                          .ExpiresIn = 7200,
                          .Expires = kNow + 7200,
                          .RefreshUntil = kNow + 86400};
  EXPECT_THAT(store.writes, ElementsAre(want));
  ASSERT_TRUE(store.file.has_value());
  // The locked write leaves the file in encrypted form.
  EXPECT_FALSE(store.file->IsPlain);
  // The lock is released after the write.
  EXPECT_FALSE(store.held);
  // The run's context, with its deadline, reaches the request.
  EXPECT_THAT(source.contexts, ElementsAre(&ctx));
  // A routine refresh logs nothing.
  EXPECT_THAT(log.entries(), IsEmpty());
}

// The lock is tried the configured number of times (at least once), with
// the configured pause give or take the fixed 10 ms jitter in between.
TEST_F(OAuthTest, LockWaitFollowsTheConfiguration) {
  // attempts and intervalMs are the config; tryLocks, minPause and maxPause are what the run
  // should show.
  struct Case {
    int64_t attempts, intervalMs;
    int tryLocks;
    nanoseconds minPause, maxPause;
  };
  // For example 100 ms gives pauses of 90 to 110 ms. Zero or negative attempts still make one try,
  // zero or negative intervals leave only the jitter (0 to 10 ms), and kMax milliseconds is
  // expected to saturate near kMax nanoseconds instead of overflowing.
  const Case cases[] = {
      {2, 100, 2, milliseconds(90), milliseconds(110)},
      {5, 250, 5, milliseconds(240), milliseconds(260)},
      {1, 100, 1, {}, {}},
      {0, 100, 1, {}, {}},
      {-3, 100, 1, {}, {}},
      {3, 0, 3, nanoseconds(0), milliseconds(10)},
      {3, -7, 3, nanoseconds(0), milliseconds(10)},
      {2, kMax, 2, nanoseconds(kMax) - milliseconds(20), nanoseconds(kMax)},
  };
  // The store, pauses and log are reset for each case because their counters and recordings
  // accumulate.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << " attempts, " << c.intervalMs << " ms");
    store = FakeStore{};
    pauses.clear();
    log.clear();
    cfg.maxAttempts = c.attempts;
    cfg.intervalMs = c.intervalMs;
    store.file = encrypted(grant("access-old", kNow - 10, kNow + 3600));
    // Every attempt finds the lock held, so all configured attempts are used.
    store.alwaysBusy = true;

    auto got = oauth().GetAccessToken(ctx);

    ASSERT_FALSE(got.ok());
    // Only the error kind is checked here; the exact message is covered by the refresh cases.
    EXPECT_TRUE(util::Is(got.error(), ErrNotAuthenticated)) << got.error().Message();
    EXPECT_EQ(store.tryLocks, c.tryLocks);
    // One pause between consecutive attempts, none after the last.
    EXPECT_EQ(pauses.size(), static_cast<size_t>(c.tryLocks - 1));
    for (nanoseconds p : pauses) {
      EXPECT_GE(p, c.minPause);
      EXPECT_LE(p, c.maxPause);
    }
    // A single debug line per run, however many attempts were made.
    EXPECT_THAT(lines(log), ElementsAre(Line{Level::kDebug, "Another process is refreshing the grant; skipping."}));
  }
}

// setup runs after the expired grant is stored and before the call; tryLocks defaults to one
// attempt.
struct RefreshCase {
  std::string name{};
  std::function<void(FakeStore&, FakeSource&)> setup{};
  std::string token{};  // expected token, or empty when an error is expected
  std::string error{};
  int requests = 0;  // refresh requests sent
  int tryLocks = 1;
  int writes = 0;
  std::vector<Line> logs{};
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshTest : public OAuthTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, RefreshesAnExpiredGrant) {
  const RefreshCase& c = GetParam();
  // Expired ten seconds ago with an hour left to refresh.
  const core::Secret old = grant("access-old", kNow - 10, kNow + 3600);
  store.file = encrypted(old);
  c.setup(store, source);

  auto got = oauth().GetAccessToken(ctx);

  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.token);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(source.refreshTokens.size(), static_cast<size_t>(c.requests));
  EXPECT_EQ(store.tryLocks, c.tryLocks);
  EXPECT_EQ(store.writes.size(), static_cast<size_t>(c.writes));
  // Checked on every path, error paths included.
  EXPECT_FALSE(store.held) << "lock left held";
  EXPECT_THAT(source.revoked, IsEmpty());
  // Refreshing never revokes or deletes the grant.
  EXPECT_EQ(store.removes, 0);
  // Exact log lines, so an empty expectation means nothing may be logged.
  EXPECT_EQ(lines(log), c.logs);
  expectNoTokensLogged();
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, RefreshTest,
    ::testing::Values(
        RefreshCase{.name = "AnotherProcessRefreshedMeanwhile",
                    .setup =
                        [](FakeStore& st, FakeSource&) {
                          // The file changes when the lock is granted, so the locked re-check
                          // finds it fresh and returns the other process's token without a refresh
                          // request.
                          st.onLock = [&st] { st.file = encrypted(grant("access-theirs", kNow + 3600, kNow + 7200)); };
                        },
                    .token = "access-theirs"},
        RefreshCase{.name = "BusyThenFreshAfterTheOtherProcessWrote",
                    .setup =
                        [](FakeStore& st, FakeSource&) {
                          // The first attempt is busy and the second is granted; the second
                          // attempt's locked read sees what the other process wrote.
                          st.lockErrors = {kBusy};
                          st.onLock = [&st] { st.file = encrypted(grant("access-theirs", kNow + 3600, kNow + 7200)); };
                        },
                    .token = "access-theirs",
                    .tryLocks = 2},
        RefreshCase{.name = "BusyOnEveryAttempt",
                    .setup = [](FakeStore& st, FakeSource&) { st.alwaysBusy = true; },
                    .error = "not authenticated",
                    .tryLocks = 2,
                    .logs = {{Level::kDebug, "Another process is refreshing the grant; skipping."}}},
        RefreshCase{.name = "LockFailure",
                    .setup = [](FakeStore& st,
                                FakeSource&) { st.lockErrors = {util::Error("open lockfile: permission denied")}; },
                    .error = "failed to refresh the access token: try lock: open lockfile: permission denied"},
        RefreshCase{.name = "ServerRefuses",
                    .setup = [](FakeStore&, FakeSource& src) { src.refreshAnswers.push_back(responseError(400)); },
                    .error = "failed to refresh the access token: " + text(400),
                    .requests = 1},
        RefreshCase{.name = "ServerUnreachable",
                    .setup =
                        [](FakeStore&, FakeSource& src) {
                          // The transport error keeps its own wrapping and gains the outer "failed
                          // to refresh the access token" prefix.
                          src.refreshAnswers.push_back(util::Wrap(kDeadline, "failed to send request"));
                        },
                    .error = "failed to refresh the access token: failed to send request: context deadline exceeded",
                    .requests = 1},
        RefreshCase{.name = "WriteFails",
                    .setup =
                        [](FakeStore& st, FakeSource& src) {
                          // The refresh succeeds and the write is attempted once; its failure is
                          // reported with a "write:" prefix and no token is returned.
                          src.refreshAnswers.push_back(answer("access-new"));
                          st.writeError = util::Error("rename: no space left on device");
                        },
                    .error = "failed to refresh the access token: write: rename: no space left on device",
                    .requests = 1,
                    .writes = 1},
        RefreshCase{.name = "LockedReadFailsOnceThenSucceeds",
                    .setup =
                        [](FakeStore& st, FakeSource& src) {
                          // A failed locked read costs one lock attempt; the second attempt reads
                          // the expired grant and refreshes it.
                          st.lockedReadErrors = {util::Error("invalid secret format (not encrypted or valid JSON): x")};
                          src.refreshAnswers.push_back(answer("access-new"));
                        },
                    .token = "access-new",
                    .requests = 1,
                    .tryLocks = 2,
                    .writes = 1},
        RefreshCase{.name = "LockedReadFailsOnEveryAttemptReportsTheLast",
                    .setup =
                        [](FakeStore& st, FakeSource&) {
                          // Both attempts fail their locked read and the error carried out is the
                          // second one.
                          st.lockedReadErrors = {util::Error("first failure"), util::Error("last failure")};
                        },
                    .error = "failed to refresh the access token: failed to read auth data: last failure",
                    .tryLocks = 2},
        RefreshCase{.name = "BusyThenLockedReadFails",
                    .setup =
                        [](FakeStore& st, FakeSource&) {
                          // The busy attempt consumes no read, so the single queued read error
                          // falls on the second and last attempt.
                          st.lockErrors = {kBusy};
                          st.lockedReadErrors = {util::Error("short read")};
                        },
                    .error = "failed to refresh the access token: failed to read auth data: short read",
                    .tryLocks = 2},
        RefreshCase{.name = "UnlockFailureIsOnlyLogged",
                    .setup =
                        [](FakeStore& st, FakeSource& src) {
                          // The unlock error comes after a successful write; it is only logged at
                          // error level and the new token is still returned.
                          src.refreshAnswers.push_back(answer("access-new"));
                          st.unlockError = util::Error("close: bad file descriptor");
                        },
                    .token = "access-new",
                    .requests = 1,
                    .writes = 1,
                    .logs = {{Level::kError, "failed to release secret lock: close: bad file descriptor"}}},
        RefreshCase{.name = "AnswerWithoutAccessTokenGivesNoToken",
                    .setup = [](FakeStore&, FakeSource& src) { src.refreshAnswers.push_back(answer("", "")); },
                    .error = "not authenticated",
                    .requests = 1,
                    .writes = 1}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Rotation of a grant found in the plain form.

struct RotationCase {
  // requests defaults to one refresh; filePlain is checked only when set and the file is expected
  // to remain.
  std::string name{};
  std::function<void(FakeStore&, FakeSource&)> setup{};
  std::string token{};
  std::string error{};
  int requests = 1;
  bool revoked = false;
  bool fileKept = true;
  std::optional<bool> filePlain{};  // expected form of the kept file
  std::vector<Line> logs{};
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class RotationTest : public OAuthTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, RotatesAnExposedGrant) {
  const RotationCase& c = GetParam();
  // Still valid: rotation does not look at expiry.
  store.file = plain(grant("access-old", kNow + 3600, kNow + 7200));
  c.setup(store, source);

  auto got = oauth().GetAccessToken(ctx);

  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.token);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(source.refreshTokens.size(), static_cast<size_t>(c.requests));
  if (c.revoked) {
    EXPECT_THAT(source.revoked, ElementsAre("access-old"));
  } else {
    EXPECT_THAT(source.revoked, IsEmpty());
  }
  // Every refresh and revoke must receive the caller's own context.
  for (const http::Context* p : source.contexts) {
    EXPECT_EQ(p, &ctx);
  }
  // Whether the grant file still exists after the run.
  EXPECT_EQ(store.file.has_value(), c.fileKept);
  if (c.fileKept && c.filePlain) {
    EXPECT_EQ(store.file->IsPlain, *c.filePlain);
  }
  EXPECT_FALSE(store.held) << "lock left held";
  EXPECT_EQ(lines(log), c.logs);
  expectNoTokensLogged();
}

// Log line expected when refreshing a plain grant is refused with status 400.
const std::string kRevoking = "failed to refresh plaintext grant, revoking: " + text(400);
// Warning expected once the plain grant has been revoked and its file deleted.
const std::string kDeleted = "Deleted the exposed grant; re-authentication is required.";

INSTANTIATE_TEST_SUITE_P(
    Rotation, RotationTest,
    ::testing::Values(
        RotationCase{.name = "RefreshedAndWrittenEncrypted",
                     .setup = [](FakeStore&, FakeSource& src) { src.refreshAnswers.push_back(answer("access-new")); },
                     .token = "access-new",
                     .filePlain = false,
                     .logs = {{Level::kWarn, "Rotated the plaintext grant to encrypted storage."}}},
        RotationCase{.name = "WriteFails",
                     .setup =
                         [](FakeStore& st, FakeSource& src) {
                           // The rotation write fails, so the file stays in plain form and the
                           // error carries the rotation prefix.
                           src.refreshAnswers.push_back(answer("access-new"));
                           st.writeError = util::Error("fsync tmp: input/output error");
                         },
                     .error = "failed to rotate the exposed grant: write: fsync tmp: input/output error",
                     .filePlain = true},
        RotationCase{.name = "RefusedRevokedAndDeleted",
                     .setup = [](FakeStore&, FakeSource& src) { src.refreshAnswers.push_back(responseError(400)); },
                     .error = "not authenticated",
                     .revoked = true,
                     .fileKept = false,
                     .logs = {{Level::kError, kRevoking}, {Level::kWarn, kDeleted}}},
        RotationCase{.name = "RefusedAndRevokeAnswered401",
                     .setup =
                         [](FakeStore&, FakeSource& src) {
                           // A 401 from revoke is taken as confirmation the grant is already dead,
                           // so the file is deleted with an extra warning.
                           src.refreshAnswers.push_back(responseError(400));
                           src.revokeError = responseError(401);
                         },
                     .error = "not authenticated",
                     .revoked = true,
                     .fileKept = false,
                     .logs = {{Level::kError, kRevoking},
                              {Level::kWarn, "the server reports the grant is already invalid: " + text(401)},
                              {Level::kWarn, kDeleted}}},
        RotationCase{
            .name = "RefusedAndRevokeAnswered202Wrapped",
            .setup =
                [](FakeStore&, FakeSource& src) {
                  // The 202 answer is still recognised under the revoke wrapper, and the logged
                  // message keeps the wrapper's prefix.
                  src.refreshAnswers.push_back(responseError(400));
                  src.revokeError = util::Wrap(responseError(202), "failed to send revoke request");
                },
            .error = "not authenticated",
            .revoked = true,
            .fileKept = false,
            .logs = {{Level::kError, kRevoking},
                     {Level::kWarn,
                      "the server reports the grant is already invalid: failed to send revoke request: " + text(202)},
                     {Level::kWarn, kDeleted}}},
        RotationCase{
            .name = "RefusedAndRevokeAnswered403KeepsTheFile",
            .setup =
                [](FakeStore&, FakeSource& src) {
                  // A 403 from revoke is not confirmation, so the plain file is kept for a later
                  // run and both failures are logged at error level.
                  src.refreshAnswers.push_back(responseError(401));
                  src.revokeError = responseError(403);
                },
            .error = "not authenticated",
            .revoked = true,
            .filePlain = true,
            .logs = {{Level::kError, "failed to refresh plaintext grant, revoking: " + text(401)},
                     {Level::kError, "revoke did not confirm the grant is dead; leaving it for retry: " + text(403)}}},
        RotationCase{
            .name = "ServerUnreachableKeepsTheFile",
            .setup =
                [](FakeStore&, FakeSource& src) {
                  // Unreachable on both requests adds the "server unreachable" line before
                  // revoking, and the failed revoke keeps the file.
                  src.refreshAnswers.push_back(util::Wrap(netDown(), "failed to send request"));
                  src.revokeError = util::Wrap(netDown(), "failed to send revoke request");
                },
            .error = "not authenticated",
            .revoked = true,
            .filePlain = true,
            .logs = {{Level::kError,
                      "server unreachable while refreshing the plaintext grant: failed to send request: connect: "
                      "connection refused"},
                     {Level::kError,
                      "failed to refresh plaintext grant, revoking: failed to send request: connect: connection "
                      "refused"},
                     {Level::kError,
                      "revoke did not confirm the grant is dead; leaving it for retry: failed to send revoke "
                      "request: connect: connection refused"}}},
        RotationCase{.name = "DeadlineThenRevoked",
                     .setup = [](FakeStore&, FakeSource& src) { src.refreshAnswers.push_back(util::Error(kDeadline)); },
                     .error = "not authenticated",
                     .revoked = true,
                     .fileKept = false,
                     .logs = {{Level::kError,
                               "server unreachable while refreshing the plaintext grant: context deadline exceeded"},
                              {Level::kError, "failed to refresh plaintext grant, revoking: context deadline exceeded"},
                              {Level::kWarn, kDeleted}}},
        RotationCase{
            .name = "CancelledThenRevokeRefused",
            .setup =
                [](FakeStore&, FakeSource& src) {
                  // A cancelled request is classed as unreachable like a deadline, and a 500 from
                  // revoke does not confirm the grant is dead.
                  src.refreshAnswers.push_back(util::Wrap(http::ErrCanceled, "failed to send request"));
                  src.revokeError = responseError(500);
                },
            .error = "not authenticated",
            .revoked = true,
            .filePlain = true,
            .logs = {{Level::kError,
                      "server unreachable while refreshing the plaintext grant: failed to send request: "
                      "context canceled"},
                     {Level::kError,
                      "failed to refresh plaintext grant, revoking: failed to send request: context canceled"},
                     {Level::kError, "revoke did not confirm the grant is dead; leaving it for retry: " + text(500)}}},
        RotationCase{
            .name = "UndecodableAnswerIsNotUnreachable",
            .setup = [](FakeStore&,
                        FakeSource& src) { src.refreshAnswers.push_back(util::Error("unexpected end of input")); },
            .error = "not authenticated",
            .revoked = true,
            .fileKept = false,
            .logs = {{Level::kError, "failed to refresh plaintext grant, revoking: unexpected end of input"},
                     {Level::kWarn, kDeleted}}},
        RotationCase{.name = "DeleteFails",
                     .setup =
                         [](FakeStore& st, FakeSource& src) {
                           // Refresh refused and revoke succeeds, but deletion fails: the error is
                           // logged, the file stays plain and the run still reports not
                           // authenticated.
                           src.refreshAnswers.push_back(responseError(400));
                           st.removeError = util::Error("remove data file: permission denied");
                         },
                     .error = "not authenticated",
                     .revoked = true,
                     .filePlain = true,
                     .logs = {{Level::kError, kRevoking},
                              {Level::kError, "failed to delete the grant file: remove data file: permission denied"}}},
        RotationCase{.name = "AlreadyDeletedByAnotherProcess",
                     .setup = [](FakeStore& st, FakeSource&) { st.onLock = [&st] { st.file.reset(); }; },
                     .error = "not authenticated",
                     .requests = 0,
                     .fileKept = false},
        RotationCase{.name = "AlreadyRotatedByAnotherProcessEvenIfExpired",
                     .setup =
                         [](FakeStore& st, FakeSource&) {
                           // The locked read finds an encrypted grant, so its token is returned
                           // with no request even though both its times are in the past.
                           st.onLock = [&st] { st.file = encrypted(grant("access-theirs", kNow - 100, kNow - 50)); };
                         },
                     .token = "access-theirs",
                     .requests = 0,
                     .filePlain = false},
        RotationCase{.name = "BusyOnEveryAttempt",
                     .setup = [](FakeStore& st, FakeSource&) { st.alwaysBusy = true; },
                     .error = "not authenticated",
                     .requests = 0,
                     .filePlain = true,
                     .logs = {{Level::kDebug, "Another process is rotating the plaintext grant; skipping."}}},
        RotationCase{.name = "LockFailure",
                     .setup = [](FakeStore& st, FakeSource&) { st.lockErrors = {util::Error("flock: bad file")}; },
                     .error = "failed to rotate the exposed grant: try lock: flock: bad file",
                     .requests = 0,
                     .filePlain = true},
        RotationCase{
            .name = "LockedReadFailsOnEveryAttempt",
            .setup =
                [](FakeStore& st, FakeSource&) {
                  // Two failed locked reads use both attempts; the second error is the one
                  // reported.
                  st.lockedReadErrors = {util::Error("first"), util::Error("parse decrypted token: last")};
                },
            .error = "failed to rotate the exposed grant: failed to read auth data: parse decrypted token: last",
            .requests = 0,
            .filePlain = true},
        RotationCase{.name = "RotatedAnswerWithoutAccessToken",
                     .setup = [](FakeStore&, FakeSource& src) { src.refreshAnswers.push_back(answer("")); },
                     .error = "not authenticated",
                     .filePlain = false,
                     .logs = {{Level::kWarn, "Rotated the plaintext grant to encrypted storage."}}}),
    [](const auto& p) { return p.param.name; });

TEST_F(OAuthTest, RotationSendsTheStoredRefreshToken) {
  // Valid and in plain form, so rotation refreshes it despite the time left.
  store.file = plain(grant("access-old", kNow + 3600, kNow + 7200));
  source.refreshAnswers.push_back(answer("access-new"));
  ASSERT_TRUE(oauth().GetAccessToken(ctx).ok());
  EXPECT_THAT(source.refreshTokens, ElementsAre("refresh-old"));
  ASSERT_EQ(store.writes.size(), 1u);
  // The written grant takes the answer's refresh token and refresh window, not the old ones.
  EXPECT_EQ(store.writes[0].RefreshToken, "refresh-new");
  EXPECT_EQ(store.writes[0].RefreshUntil, kNow + 86400);
}

// Two runs in a row against one file: the second finds the rotated grant
// encrypted and fresh and sends nothing.
TEST_F(OAuthTest, SecondRunAfterRotationUsesTheStoredGrant) {
  store.file = plain(grant("access-old", kNow + 3600, kNow + 7200));
  source.refreshAnswers.push_back(answer("access-new"));
  // The first run rotates; the second finds the encrypted fresh grant written by the first.
  ASSERT_EQ(oauth().GetAccessToken(ctx).value_or(""), "access-new");
  ASSERT_EQ(oauth().GetAccessToken(ctx).value_or(""), "access-new");
  EXPECT_EQ(source.refreshTokens.size(), 1u);
  // Only the first run took the lock or sent a request.
  EXPECT_EQ(store.tryLocks, 1);
}

// ---------------------------------------------------------------------------
// Enrolment.

TEST_F(OAuthTest, AuthenticateUserStoresTheGrant) {
  // Enrolment answer with its own access and refresh tokens.
  source.userAnswer = answer("access-1", "refresh-1");
  const std::string user = "admin";
  const std::string pw = "secret-pw";

  ASSERT_TRUE(oauth().AuthenticateUser(user, pw).ok());

  // The credentials reach the source unchanged.
  EXPECT_THAT(source.users, ElementsAre(std::pair<std::string, std::string>("admin", "secret-pw")));
  const core::Secret want{.AccessToken = "access-1",
                          .RefreshToken = "refresh-1",
                          .ExpiresIn = 7200,
                          .Expires = kNow + 7200,
                          .RefreshUntil = kNow + 86400};
  EXPECT_THAT(store.saves, ElementsAre(want));
  EXPECT_EQ(store.tryLocks, 0);  // the enrolment store is not made under the lock
  // Successful enrolment logs nothing, and the password never reaches the log.
  EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(OAuthTest, EnrolmentErrorsAreReturnedUnwrapped) {
  // Distinct error values so util::Is can show each case returns the very error it was given.
  const util::Error invalid = util::Error::Sentinel("username/password combination not valid");
  const util::Error saveFailed = util::Error::FromErrno(EACCES, "open", "/state/.korvidhelper_secret");
  const util::Error pollFailed = util::Wrap(kDeadline, "failed to poll token");
  // run sets up the fakes and calls the operation on the OAuth passed in; saves is the expected
  // count of Save calls.
  struct Case {
    std::string name;
    std::function<util::Status(OAuth&)> run;
    util::Error want;
    size_t saves;
  };
  const Case cases[] = {
      {"UserRefused",
       [&](OAuth& o) {
         source.userAnswer = invalid;
         return o.AuthenticateUser(std::string_view("u"), std::string_view("p"));
       },
       invalid, 0},
      {"UserSaveFails",
       [&](OAuth& o) {
         source.userAnswer = answer("access-1");
         store.saveError = saveFailed;
         return o.AuthenticateUser(std::string_view("u"), std::string_view("p"));
       },
       saveFailed, 1},
      {"DeviceRefused",
       [&](OAuth& o) {
         source.deviceAnswer = pollFailed;
         return o.AuthenticateDevice(AuthDeviceResponse{});
       },
       pollFailed, 0},
      {"DeviceSaveFails",
       [&](OAuth& o) {
         source.deviceAnswer = answer("access-1");
         store.saveError = saveFailed;
         return o.AuthenticateDevice(AuthDeviceResponse{});
       },
       saveFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the store is reset; each run overwrites the source fields it uses.
    store = FakeStore{};
    OAuth o = oauth();
    util::Status st = c.run(o);
    ASSERT_FALSE(st.ok());
    // Same message and util::Is match: the error comes back with no added wrapping.
    EXPECT_EQ(st.error().Message(), c.want.Message());
    EXPECT_TRUE(util::Is(st.error(), c.want));
    // One Save in the save-failure cases, none when the server refuses.
    EXPECT_EQ(store.saves.size(), c.saves);
    // A failed or skipped Save leaves no file.
    EXPECT_FALSE(store.file.has_value());
  }
}

TEST_F(OAuthTest, AuthenticateDevicePollsWithTheCodeAndStoresTheGrant) {
  AuthDeviceResponse code;
  code.DeviceCode = "dev-code";
  code.Interval = 5;
  code.UserCode = "ABCD-EFGH";
  code.VerificationURIComplete = "https://example.test/activate?code=ABCD-EFGH";
  code.ExpiresIn = 600;
  code.Expires = kNow + 600;
  source.deviceAnswer = answer("access-dev", "refresh-dev");

  ASSERT_TRUE(oauth().AuthenticateDevice(code).ok());

  // The device code, interval and lifetime from the response reach the source's poll request.
  ASSERT_EQ(source.deviceCodes.size(), 1u);
  EXPECT_EQ(source.deviceCodes[0].DeviceCode, "dev-code");
  EXPECT_EQ(source.deviceCodes[0].Interval, 5);
  EXPECT_EQ(source.deviceCodes[0].ExpiresIn, 600);
  ASSERT_EQ(store.saves.size(), 1u);
  EXPECT_EQ(store.saves[0].AccessToken, "access-dev");
  EXPECT_EQ(store.saves[0].RefreshToken, "refresh-dev");
  // The grant is kept in encrypted form.
  EXPECT_FALSE(store.file->IsPlain);
}

TEST_F(OAuthTest, RetrieveDeviceAuthCodeForwards) {
  AuthDeviceResponse code;
  code.DeviceCode = "dev-code";
  code.UserCode = "WXYZ";
  source.codeAnswer = code;
  // Both the success and the error from the source come back unchanged.
  auto got = oauth().RetrieveDeviceAuthCode();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->UserCode, "WXYZ");

  source.codeAnswer = util::Error("server error: invalid_client - unknown");
  got = oauth().RetrieveDeviceAuthCode();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "server error: invalid_client - unknown");
}

TEST_F(OAuthTest, RefreshTokenReturnsTheServerErrorUnwrapped) {
  const util::Error refused = responseError(400);
  source.refreshAnswers.push_back(refused);
  // Times are zero, yet the request is still sent, since the queued answer is what produces the
  // error.
  auto got = oauth().RefreshToken(ctx, grant("access-old", 0, 0));
  ASSERT_FALSE(got.ok());
  // Unlike GetAccessToken, this direct call returns the server error with no extra prefix.
  EXPECT_TRUE(util::Is(got.error(), refused));
  EXPECT_EQ(got.error().Message(), refused.Message());
}

// ---------------------------------------------------------------------------
// The adapters forward every operation and keep the plain-form flag.

TEST_F(OAuthTest, AdaptersForwardEveryOperation) {
  // The adapters refer to the fixture's fakes, so fields changed on store, source or cfg later in
  // the test take effect through them.
  StorageAdapter<FakeStore> storeAdapter(store);
  TokenSourceAdapter<FakeSource> sourceAdapter(source);
  OAuthConfigAdapter<FakeConfig> cfgAdapter(cfg);
  cfg.grace = 0;  // read through the adapter: half a second ahead is fresh
  fraction = kHalf;
  // Same clock as oauth(), built around the adapters.
  OAuth o(storeAdapter, sourceAdapter, log, cfgAdapter,
          OAuthClock{.Now = [this] { return std::chrono::system_clock::time_point(seconds(kNow) + fraction); },
                     .Sleep = [this](nanoseconds d) { pauses.push_back(d); }});

  // Fresh grant: the unlocked read.
  store.file = encrypted(grant("access-old", kNow + 1, kNow + 7200));
  // Grace 0 and half a second before Expires, so the unlocked read returns the stored token.
  EXPECT_EQ(o.GetAccessToken(ctx).value_or(""), "access-old");

  // Plain form: the flag, the lock, the locked read, the refresh and the write.
  store.file = plain(grant("access-old", kNow + 3600, kNow + 7200));
  source.refreshAnswers.push_back(answer("access-new"));
  // The plain grant is rotated: one locked write and one unlock.
  EXPECT_EQ(o.GetAccessToken(ctx).value_or(""), "access-new");
  EXPECT_EQ(store.writes.size(), 1u);
  EXPECT_EQ(store.unlocks, 1);

  // Refused: the revoke and the removal.
  store.file = plain(grant("access-old", kNow + 3600, kNow + 7200));
  source.refreshAnswers.push_back(responseError(400));
  // Refused refresh of a plain grant leads to a revoke of its access token and removal of the
  // file.
  EXPECT_FALSE(o.GetAccessToken(ctx).ok());
  EXPECT_THAT(source.revoked, ElementsAre("access-old"));
  EXPECT_FALSE(store.file.has_value());

  // Busy on every attempt: the busy error passes through unchanged and the
  // configured attempts are made.
  store.file = encrypted(grant("access-old", kNow - 10, kNow + 3600));
  store.alwaysBusy = true;
  // Changed after construction; three attempts show the config is read at call time.
  cfg.maxAttempts = 3;
  const int before = store.tryLocks;
  EXPECT_TRUE(util::Is(o.GetAccessToken(ctx).error(), ErrNotAuthenticated));
  EXPECT_EQ(store.tryLocks - before, 3);

  // Enrolment.
  source.userAnswer = answer("access-user");
  EXPECT_TRUE(o.AuthenticateUser("u", "secret-pw").ok());
  source.deviceAnswer = answer("access-device");
  EXPECT_TRUE(o.AuthenticateDevice(AuthDeviceResponse{}).ok());
  EXPECT_EQ(source.users.size(), 1u);
  EXPECT_EQ(source.deviceCodes.size(), 1u);
  // One save for user enrolment and one for device enrolment, the second carrying the device
  // token.
  ASSERT_EQ(store.saves.size(), 2u);
  EXPECT_EQ(store.saves[1].AccessToken, "access-device");
  source.codeAnswer = util::Error("server error: a - b");
  // An error from the source comes back as a failure.
  EXPECT_FALSE(o.RetrieveDeviceAuthCode().ok());
}

}  // namespace
}  // namespace korvid::api
