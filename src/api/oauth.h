#pragma once

// The access-token provider. Every `authorize` run derives the grant's state
// from the secret file again (nothing is kept in memory between calls) and
// turns it into a token the server accepts. Many sshd-spawned processes find
// the same grant expiring at the same moment, so a refresh is decided on an
// unlocked read, then the file is read again under the cross-process secret
// lock and refreshed only if it is still expired: exactly one process talks
// to the server, the others pick up what it wrote. A grant found in the
// plain (unencrypted) form counts as exposed and is rotated under the same
// lock: refreshed and written back encrypted, or revoked and deleted.
//
// Everything OAuth touches comes in through the small interfaces below so
// that the logic runs in tests without files, locks, a clock or a server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::http {
class Context;
}  // namespace korvid::http

namespace korvid::api {

// ---------------------------------------------------------------------------
// Records and sentinel of the server API client that OAuth relies on.

// "not authenticated": no usable grant exists (host not enrolled, grant
// lapsed, or another process holds the secret lock on every attempt).
extern const util::Error ErrNotAuthenticated;

// The token endpoint's answer (password grant, device poll, refresh).
struct OAuthResponse {
  std::string AccessToken{};
  std::string RefreshToken{};
  int64_t ExpiresIn = 0;
  int64_t Expires = 0;
  std::string TokenType{};
  std::string Scope{};
  std::string Identity{};
  int64_t RefreshUntil = 0;
  std::string Error{};
  std::string ErrorDescription{};
};

// The device authorization answer.
struct AuthDeviceResponse {
  std::string DeviceCode{};
  int64_t Interval = 0;
  std::string UserCode{};
  std::string VerificationURI{};
  std::string VerificationURIComplete{};
  int64_t ExpiresIn = 0;
  int64_t Expires = 0;
  std::string Error{};
  std::string ErrorDescription{};
};

// What the device poll needs from the device authorization answer.
struct AuthDeviceCode {
  std::string DeviceCode{};
  int64_t Interval = 0;
  int64_t ExpiresIn = 0;

  bool operator==(const AuthDeviceCode&) const = default;
};

// ---------------------------------------------------------------------------
// Interfaces OAuth declares for its collaborators.

// A grant as read from the secret file, with the form it was stored in.
struct StoredSecret {
  core::Secret Secret{};
  // The file held the grant as plain JSON (an older installation).
  bool Plain = false;
};

// The secret store's guard, valid while the secret lock is held.
class LockGuard {
 public:
  virtual ~LockGuard() = default;
  // Reads the secret file under the lock; a missing file tests as
  // util::ErrNotExist.
  virtual util::Result<StoredSecret> ReadSecretLocked() = 0;
  // Replaces the secret file atomically with `secret`, encrypted.
  virtual util::Status WriteSecretLocked(const core::Secret& secret) = 0;
  // Deletes the secret file.
  virtual util::Status RemoveLocked() = 0;
  // Releases the lock.
  virtual util::Status Unlock() = 0;
};

// The secret store (its unlocked read, the enrolment save and the lock).
class Storage {
 public:
  virtual ~Storage() = default;
  // Reads the secret file without the lock; a missing file tests as
  // util::ErrNotExist.
  virtual util::Result<StoredSecret> ReadWithFormat() = 0;
  // Stores `secret` encrypted (enrolment; not under the lock).
  virtual util::Status Save(const core::Secret& secret) = 0;
  // Takes the exclusive secret lock without waiting. While another process
  // holds it the error is the lock-busy sentinel (see ErrorClassifier).
  virtual util::Result<std::unique_ptr<LockGuard>> TryLock() = 0;
};

// The server's OAuth endpoints.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual util::Result<OAuthResponse> AuthenticateDevice(const AuthDeviceCode& code) = 0;
  virtual util::Result<OAuthResponse> AuthenticateUser(std::span<const char> username,
                                                       std::span<const char> password) = 0;
  virtual util::Result<OAuthResponse> Refresh(const http::Context& ctx, std::string_view refreshToken) = 0;
  virtual util::Result<AuthDeviceResponse> RetrieveDeviceAuthCode() = 0;
  virtual util::Status Revoke(const http::Context& ctx, std::string_view token) = 0;
};

// The settings OAuth reads, each read again on every use.
class OAuthConfig {
 public:
  virtual ~OAuthConfig() = default;
  // `access-token.expiration-grace-period-seconds`: G.
  virtual int64_t AccessTokenExpirationGracePeriodSeconds() const = 0;
  // `lock-file-retry-policy.interval-milliseconds`.
  virtual int64_t RetryPolicyIntervalMilliseconds() const = 0;
  // `lock-file-retry-policy.max-attempts`.
  virtual int64_t RetryPolicyMaxAttempts() const = 0;
};

// The fixed-interval retry policy used to wait for the secret lock.
struct RetryPolicy {
  // Number of attempts; 0 or less counts as 1.
  int64_t Attempts = 0;
  // Base pause between two attempts; negative counts as 0.
  std::chrono::nanoseconds Delay{0};
  // Largest random deviation added to or taken from the pause.
  std::chrono::nanoseconds Jitter{0};

  bool operator==(const RetryPolicy&) const = default;
};

// One attempt's outcome: stop when `done`; otherwise `status` is remembered
// and the next attempt follows after the pause.
struct Attempt {
  bool done = false;
  util::Status status{};
};

// Runs attempts under a RetryPolicy: at least one; stops at the first that
// reports done and returns its status; after the last returns the last
// status (or a max-attempts failure when that was a success). Pauses only
// between attempts.
class Retrier {
 public:
  virtual ~Retrier() = default;
  virtual util::Status Retry(const RetryPolicy& policy, const std::function<Attempt(int attempt)>& fn) = 0;
};

// Tells apart the failures of OAuth's collaborators, whose error identities
// live in other components (the lock, the HTTP client, the API responses).
class ErrorClassifier {
 public:
  virtual ~ErrorClassifier() = default;
  // True when `err` is or wraps the secret lock's busy sentinel.
  virtual bool IsLockBusy(const util::Error& err) const = 0;
  // True when `err` is or wraps the deadline-exceeded or cancellation
  // condition of a request context, or a network-level failure of the HTTP
  // exchange (connect, name resolution, TLS, time-outs, the connection
  // failing while the answer is read). An HTTP error status or an answer
  // that does not decode is not.
  virtual bool IsNetworkFailure(const util::Error& err) const = 0;
  // The status code of the API's error for a non-200 answer, when `err` is
  // or wraps one.
  virtual std::optional<int> ResponseStatus(const util::Error& err) const = 0;
};

// ---------------------------------------------------------------------------

class OAuth {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // All references must outlive the OAuth. `now` is the wall clock.
  OAuth(
      Storage& secret, TokenSource& source, log::Logger& log, const OAuthConfig& cfg, Retrier& retrier,
      const ErrorClassifier& errors, Clock now = [] { return std::chrono::system_clock::now(); });

  // A token the server accepts, refreshed under the secret lock when it is
  // within the grace period of expiry, or from a rotated plain-form grant.
  // Requests made on the way use `ctx`. ErrNotAuthenticated when there is no
  // usable grant.
  util::Result<std::string> GetAccessToken(const http::Context& ctx);

  // Password enrolment: asks the server and stores the grant. The server's
  // error is returned unwrapped so that callers can test for the
  // invalid-credentials sentinel by identity.
  util::Status AuthenticateUser(std::span<const char> username, std::span<const char> password);

  // Device enrolment with the answer of RetrieveDeviceAuthCode: polls for the
  // grant and stores it. Errors are returned unwrapped.
  util::Status AuthenticateDevice(const AuthDeviceResponse& codeResponse);

  // Starts the device flow at the server.
  util::Result<AuthDeviceResponse> RetrieveDeviceAuthCode();

  // A new grant for `secret`'s refresh token, copied field by field from the
  // server's answer (an answer without a refresh token leaves none). The
  // server's error is returned unwrapped.
  util::Result<core::Secret> RefreshToken(const http::Context& ctx, const core::Secret& secret);

 private:
  using LockedStep = std::function<Attempt(LockGuard&)>;

  bool isExpired(int64_t expires) const;
  util::Status underLock(const LockedStep& fn);
  util::Result<std::optional<core::Secret>> refresh(const http::Context& ctx);
  util::Result<std::optional<core::Secret>> rotatePlainTextAccessToken(const http::Context& ctx);
  util::Status saveSecret(const OAuthResponse& response);
  bool isServerUnreachable(const util::Error& err) const;
  bool isGrantGone(const util::Error& err) const;

  Storage& secret_;
  TokenSource& source_;
  log::Logger& log_;
  const OAuthConfig& cfg_;
  Retrier& retrier_;
  const ErrorClassifier& errors_;
  Clock now_;
};

}  // namespace korvid::api
