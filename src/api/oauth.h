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
// The secret store, the server and the clock come in through the small
// interfaces below so that the logic runs in tests without files, locks or a
// server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/errors.h"
#include "api/types.h"
#include "core/records.h"
#include "http/context.h"
#include "log/logger.h"
#include "util/error.h"

namespace korvid::api {

// A grant as read from the secret file, with the form it was stored in.
struct StoredSecret {
  core::Secret Secret{};
  // The file held the grant as plain JSON (an older installation).
  bool IsPlain = false;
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
  // holds it the error is files::ErrBusy.
  virtual util::Result<std::unique_ptr<LockGuard>> TryLock() = 0;
};

// The server's OAuth endpoints.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual util::Result<OAuthResponse> AuthenticateDevice(const AuthDeviceCode& code) = 0;
  virtual util::Result<OAuthResponse> AuthenticateUser(std::string_view username, std::string_view password) = 0;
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

// The two seams of time: the wall clock for expiry decisions and the pause
// between lock attempts. Empty members mean the real ones.
struct OAuthClock {
  std::function<std::chrono::system_clock::time_point()> Now{};
  std::function<void(std::chrono::nanoseconds)> Sleep{};
};

class OAuth {
 public:
  // All references must outlive the OAuth.
  OAuth(Storage& secret, TokenSource& source, log::Logger& log, const OAuthConfig& cfg, OAuthClock clock = {});

  // A token the server accepts, refreshed under the secret lock when it is
  // within the grace period of expiry, or from a rotated plain-form grant.
  // Requests made on the way use `ctx`. ErrNotAuthenticated when there is no
  // usable grant.
  util::Result<std::string> GetAccessToken(const http::Context& ctx);

  // Password enrolment: asks the server and stores the grant. The server's
  // error is returned unwrapped so that callers can compare it with
  // ErrInvalidCredentials by identity.
  util::Status AuthenticateUser(std::string_view username, std::string_view password);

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
  // One attempt under the lock: (done, outcome), as files::FixedRetrier
  // takes it.
  using Attempt = std::pair<bool, util::Status>;
  using LockedStep = std::function<Attempt(LockGuard&)>;

  bool isExpired(int64_t expires) const;
  util::Status underLock(const LockedStep& fn);
  util::Result<std::optional<core::Secret>> refresh(const http::Context& ctx);
  util::Result<std::optional<core::Secret>> rotatePlainTextAccessToken(const http::Context& ctx);
  util::Status saveSecret(const OAuthResponse& response);
  static bool isServerUnreachable(const util::Error& err);
  static bool isGrantGone(const util::Error& err);

  Storage& secret_;
  TokenSource& source_;
  log::Logger& log_;
  const OAuthConfig& cfg_;
  OAuthClock clock_;
};

// Adapters that make the program's concrete components (storage::Storage,
// TrelvanApi, config::Config) the interfaces above. They are templates so
// that this package needs no dependency on the secret store or the
// configuration; any type with the same operations fits.

// A LockGuard over the secret store's own guard, which it owns.
template <typename GuardPtr>
class LockGuardAdapter final : public LockGuard {
 public:
  explicit LockGuardAdapter(GuardPtr guard) : g_(std::move(guard)) {}
  util::Result<StoredSecret> ReadSecretLocked() override {
    auto r = g_->ReadSecretLocked();
    if (!r.ok()) {
      return r.error();
    }
    return StoredSecret{std::move(r->Secret), r->IsPlain};
  }
  util::Status WriteSecretLocked(const core::Secret& secret) override { return g_->WriteSecretLocked(secret); }
  util::Status RemoveLocked() override { return g_->RemoveLocked(); }
  util::Status Unlock() override { return g_->Unlock(); }

 private:
  GuardPtr g_;
};

template <typename Store>
class StorageAdapter final : public Storage {
 public:
  explicit StorageAdapter(Store& store) : s_(store) {}
  util::Result<StoredSecret> ReadWithFormat() override {
    auto r = s_.ReadWithFormat();
    if (!r.ok()) {
      return r.error();
    }
    return StoredSecret{std::move(r->Secret), r->IsPlain};
  }
  util::Status Save(const core::Secret& secret) override { return s_.Save(secret); }
  util::Result<std::unique_ptr<LockGuard>> TryLock() override {
    auto g = s_.TryLock();
    if (!g.ok()) {
      return g.error();
    }
    using GuardPtr = std::remove_cvref_t<decltype(*g)>;
    return std::unique_ptr<LockGuard>(std::make_unique<LockGuardAdapter<GuardPtr>>(std::move(*g)));
  }

 private:
  Store& s_;
};

template <typename Api>
class TokenSourceAdapter final : public TokenSource {
 public:
  explicit TokenSourceAdapter(Api& api) : a_(api) {}
  util::Result<OAuthResponse> AuthenticateDevice(const AuthDeviceCode& code) override {
    return a_.AuthenticateDevice(code);
  }
  util::Result<OAuthResponse> AuthenticateUser(std::string_view username, std::string_view password) override {
    return a_.AuthenticateUser(username, password);
  }
  util::Result<OAuthResponse> Refresh(const http::Context& ctx, std::string_view refreshToken) override {
    return a_.Refresh(ctx, refreshToken);
  }
  util::Result<AuthDeviceResponse> RetrieveDeviceAuthCode() override { return a_.RetrieveDeviceAuthCode(); }
  util::Status Revoke(const http::Context& ctx, std::string_view token) override { return a_.Revoke(ctx, token); }

 private:
  Api& a_;
};

template <typename Cfg>
class OAuthConfigAdapter final : public OAuthConfig {
 public:
  explicit OAuthConfigAdapter(const Cfg& cfg) : c_(cfg) {}
  int64_t AccessTokenExpirationGracePeriodSeconds() const override {
    return c_.AccessTokenExpirationGracePeriodSeconds();
  }
  int64_t RetryPolicyIntervalMilliseconds() const override { return c_.RetryPolicyIntervalMilliseconds(); }
  int64_t RetryPolicyMaxAttempts() const override { return c_.RetryPolicyMaxAttempts(); }

 private:
  const Cfg& c_;
};

}  // namespace korvid::api
