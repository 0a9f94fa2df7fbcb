#include "api/oauth.h"

#include <limits>

namespace korvid::api {

const util::Error ErrNotAuthenticated = util::Error::Sentinel("not authenticated");

namespace {

// Fixed on purpose: only the base pause comes from the configuration.
constexpr std::chrono::milliseconds kLockJitter{10};

std::chrono::nanoseconds millisecondsToNanos(int64_t ms) {
  constexpr int64_t kPerMs = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ms > kMax / kPerMs) {
    return std::chrono::nanoseconds(kMax);
  }
  if (ms < kMin / kPerMs) {
    return std::chrono::nanoseconds(kMin);
  }
  return std::chrono::nanoseconds(ms * kPerMs);
}

core::Secret secretFrom(const OAuthResponse& r) {
  return core::Secret{
      .AccessToken = r.AccessToken,
      .RefreshToken = r.RefreshToken,
      .ExpiresIn = r.ExpiresIn,
      .Expires = r.Expires,
      .RefreshUntil = r.RefreshUntil,
  };
}

}  // namespace

OAuth::OAuth(Storage& secret, TokenSource& source, log::Logger& log, const OAuthConfig& cfg, Retrier& retrier,
             const ErrorClassifier& errors, Clock now)
    : secret_(secret),
      source_(source),
      log_(log),
      cfg_(cfg),
      retrier_(retrier),
      errors_(errors),
      now_(std::move(now)) {}

util::Result<std::string> OAuth::GetAccessToken(const http::Context& ctx) {
  auto stored = secret_.ReadWithFormat();
  if (!stored.ok()) {
    if (util::Is(stored.error(), util::ErrNotExist)) {
      return ErrNotAuthenticated;
    }
    return util::Wrap(stored.error(), "failed to read auth data");
  }
  const core::Secret& grant = stored->Secret;
  if (grant.AccessToken.empty()) {
    return ErrNotAuthenticated;
  }

  if (stored->Plain) {
    auto rotated = rotatePlainTextAccessToken(ctx);
    if (!rotated.ok()) {
      return util::Wrap(rotated.error(), "failed to rotate the exposed grant");
    }
    if (rotated->has_value() && !(*rotated)->AccessToken.empty()) {
      return std::move((*rotated)->AccessToken);
    }
    return ErrNotAuthenticated;
  }

  if (!isExpired(grant.Expires)) {
    return grant.AccessToken;
  }
  if (isExpired(grant.RefreshUntil)) {
    return ErrNotAuthenticated;
  }
  auto refreshed = refresh(ctx);
  if (!refreshed.ok()) {
    return util::Wrap(refreshed.error(), "failed to refresh the access token");
  }
  // A refresh answered without an access token leaves nothing to send; an
  // empty bearer token would only turn into a server-side refusal later.
  if (!refreshed->has_value() || (*refreshed)->AccessToken.empty()) {
    return ErrNotAuthenticated;
  }
  return std::move((*refreshed)->AccessToken);
}

util::Status OAuth::AuthenticateUser(std::span<const char> username, std::span<const char> password) {
  auto response = source_.AuthenticateUser(username, password);
  if (!response.ok()) {
    return response.error();
  }
  return saveSecret(*response);
}

util::Status OAuth::AuthenticateDevice(const AuthDeviceResponse& codeResponse) {
  const AuthDeviceCode code{
      .DeviceCode = codeResponse.DeviceCode,
      .Interval = codeResponse.Interval,
      .ExpiresIn = codeResponse.ExpiresIn,
  };
  auto response = source_.AuthenticateDevice(code);
  if (!response.ok()) {
    return response.error();
  }
  return saveSecret(*response);
}

util::Result<AuthDeviceResponse> OAuth::RetrieveDeviceAuthCode() { return source_.RetrieveDeviceAuthCode(); }

util::Result<core::Secret> OAuth::RefreshToken(const http::Context& ctx, const core::Secret& secret) {
  auto response = source_.Refresh(ctx, secret.RefreshToken);
  if (!response.ok()) {
    return response.error();
  }
  return secretFrom(*response);
}

bool OAuth::isExpired(int64_t expires) const {
  if (expires == 0) {
    return true;
  }
  const int64_t grace = cfg_.AccessTokenExpirationGracePeriodSeconds();
  // The times come from the server and the grace from the configuration;
  // neither is bounded, so the limit is computed without overflow.
  int64_t limit = 0;
  if (__builtin_sub_overflow(expires, grace, &limit)) {
    return grace > 0;  // below the smallest time: long past; above the largest: never
  }
  const auto sinceEpoch = now_().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const bool fraction = sinceEpoch - secs > std::chrono::nanoseconds::zero();
  const int64_t nowSecs = secs.count();
  return nowSecs > limit || (nowSecs == limit && fraction);
}

util::Status OAuth::underLock(const LockedStep& fn) {
  const RetryPolicy policy{
      .Attempts = cfg_.RetryPolicyMaxAttempts(),
      .Delay = millisecondsToNanos(cfg_.RetryPolicyIntervalMilliseconds()),
      .Jitter = kLockJitter,
  };
  return retrier_.Retry(policy, [&](int /*attempt*/) -> Attempt {
    auto guard = secret_.TryLock();
    if (!guard.ok()) {
      if (errors_.IsLockBusy(guard.error())) {
        return {false, guard.error()};
      }
      return {true, util::Wrap(guard.error(), "try lock")};
    }
    Attempt result = fn(**guard);
    if (auto st = (*guard)->Unlock(); !st.ok()) {
      log_.Errorf("failed to release secret lock: {}", st.error());
    }
    return result;
  });
}

util::Result<std::optional<core::Secret>> OAuth::refresh(const http::Context& ctx) {
  std::optional<core::Secret> out;
  util::Status st = underLock([&](LockGuard& guard) -> Attempt {
    out.reset();
    auto read = guard.ReadSecretLocked();
    if (!read.ok()) {
      return {false, util::Wrap(read.error(), "failed to read auth data")};
    }
    if (!isExpired(read->Secret.Expires)) {
      // Another process refreshed it while this one waited for the lock.
      out = std::move(read->Secret);
      return {true, util::Ok()};
    }
    auto fresh = RefreshToken(ctx, read->Secret);
    if (!fresh.ok()) {
      return {true, fresh.error()};
    }
    if (auto w = guard.WriteSecretLocked(*fresh); !w.ok()) {
      return {true, util::Wrap(w.error(), "write")};
    }
    out = std::move(*fresh);
    return {true, util::Ok()};
  });
  if (!st.ok()) {
    if (errors_.IsLockBusy(st.error())) {
      log_.Debugf("Another process is refreshing the grant; skipping.");
      return std::optional<core::Secret>{};
    }
    return st.error();
  }
  return out;
}

util::Result<std::optional<core::Secret>> OAuth::rotatePlainTextAccessToken(const http::Context& ctx) {
  std::optional<core::Secret> out;
  util::Status st = underLock([&](LockGuard& guard) -> Attempt {
    out.reset();
    auto read = guard.ReadSecretLocked();
    if (!read.ok()) {
      if (util::Is(read.error(), util::ErrNotExist)) {
        return {true, util::Ok()};  // another process has already deleted it
      }
      return {false, util::Wrap(read.error(), "failed to read auth data")};
    }
    if (!read->Plain) {
      out = std::move(read->Secret);  // another process has already rotated it
      return {true, util::Ok()};
    }

    auto fresh = RefreshToken(ctx, read->Secret);
    if (fresh.ok()) {
      if (auto w = guard.WriteSecretLocked(*fresh); !w.ok()) {
        return {true, util::Wrap(w.error(), "write")};
      }
      log_.Warnf("Rotated the plaintext grant to encrypted storage.");
      out = std::move(*fresh);
      return {true, util::Ok()};
    }

    const util::Error& refreshErr = fresh.error();
    if (isServerUnreachable(refreshErr)) {
      log_.Errorf("server unreachable while refreshing the plaintext grant: {}", refreshErr);
    }
    log_.Errorf("failed to refresh plaintext grant, revoking: {}", refreshErr);
    if (auto revoked = source_.Revoke(ctx, read->Secret.AccessToken); !revoked.ok()) {
      if (!isGrantGone(revoked.error())) {
        log_.Errorf("revoke did not confirm the grant is dead; leaving it for retry: {}", revoked.error());
        return {true, util::Ok()};
      }
      log_.Warnf("the server reports the grant is already invalid: {}", revoked.error());
    }
    if (auto rm = guard.RemoveLocked(); !rm.ok()) {
      log_.Errorf("failed to delete the grant file: {}", rm.error());
    } else {
      log_.Warnf("Deleted the exposed grant; re-authentication is required.");
    }
    return {true, util::Ok()};
  });
  if (!st.ok()) {
    if (errors_.IsLockBusy(st.error())) {
      log_.Debugf("Another process is rotating the plaintext grant; skipping.");
      return std::optional<core::Secret>{};
    }
    return st.error();
  }
  return out;
}

util::Status OAuth::saveSecret(const OAuthResponse& response) { return secret_.Save(secretFrom(response)); }

bool OAuth::isServerUnreachable(const util::Error& err) const { return errors_.IsNetworkFailure(err); }

bool OAuth::isGrantGone(const util::Error& err) const {
  const std::optional<int> status = errors_.ResponseStatus(err);
  return status == 202 || status == 401;
}

}  // namespace korvid::api
